#pragma once
// The server grid's rows and their drawing. The text model keeps the cell texts it is given (a plain view
// of rows); the server list page shows its servers through the server model, which makes a cell's text
// only when the cell is asked for. The delegate draws the flags and the distances.

#include <QAbstractTableModel>
#include <QStyledItemDelegate>
#include <array>
#include <memory>
#include <vector>

#include "Quelmar.ServerCollection.h"

namespace Quelmar {

class TDMFlags;

class TServerGridModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum TColumn { colFlags, colServerName, colLoad, colDistance, colPing, ColumnCount };
    using TRow = std::array<QString, ColumnCount>;
    struct TLoadAndPing {
        QString Load;
        QString Ping;
    };

    using QAbstractTableModel::QAbstractTableModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // Every cell anew: one model reset.
    void SetRows(std::vector<TRow> rows);
    // The row count becomes the count of values, then the load and ping cells of every row are rewritten:
    // one change over the load to ping columns.
    void SetLoadAndPing(const std::vector<TLoadAndPing>& values);
    const TRow& Row(int row) const { return FRows.at(static_cast<size_t>(row)); }

private:
    std::vector<TRow> FRows;
};

// The rows are the servers themselves, in row order. A cell's text is made from the server's current
// values when the view asks for it, so only the rows on the screen cost texts, however many servers
// there are; the columns and texts are those of the text model.
class TServerListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    using TRow = TServerGridModel::TRow;

    using QAbstractTableModel::QAbstractTableModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // Other rows: one model reset.
    void SetServers(TBoundServerList servers);
    const TBoundServerList& Servers() const { return FServers; }
    // The loads and pings of the servers changed in place: one change over the load to ping columns.
    void LoadAndPingChanged();
    // The texts of a row as the view gets them.
    TRow Row(int row) const;

private:
    static QString CellText(const TBoundVPNServer& server, int column);

    TBoundServerList FServers;
};

// Column 0 shows the flag whose index is the cell's text; column 3 is drawn in the distance colour.
class TServerGridDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int FlagPaddingLeft = 20;
    static constexpr int TextPadding = 2;

    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    // Without flags the flag column stays empty.
    void SetFlags(std::shared_ptr<TDMFlags> flags) { FFlags = std::move(flags); }
    // Right padding of the ping column.
    void SetPingPaddingRight(int value) { FPingPaddingRight = value; }
    int PingPaddingRight() const { return FPingPaddingRight; }

private:
    std::shared_ptr<TDMFlags> FFlags;
    int FPingPaddingRight = 10;
};

} // namespace Quelmar
