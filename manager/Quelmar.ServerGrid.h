#pragma once
// The server grid's rows and their drawing: the model keeps the cell texts the frame writes, so that an
// update of loads and pings touches only those cells; the delegate draws the flags and the distances.

#include <QAbstractTableModel>
#include <QStyledItemDelegate>
#include <array>
#include <memory>
#include <vector>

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
