/*
 * Qt models and a delegate for the server grid. TServerGridModel holds precomputed rows of cell
 * values, and SetLoadAndPing resizes the rows and updates the load and ping columns.
 * TServerListModel reads every cell from bound server objects on demand, so LoadAndPingChanged
 * only notifies views. TServerGridDelegate paints the flag column as a pixmap chosen by the
 * numeric index in the cell, and every other column as elided plain text.
 */
#include "Quelmar.ServerGrid.h"

#include <QPainter>

#include "dmFlags.h"

namespace Quelmar {

namespace {

const QColor GridTextColor(0x41, 0x40, 0x42);
const QColor DistanceColor(0x5B, 0x91, 0xB4);

} // namespace

int TServerGridModel::rowCount(const QModelIndex& parent) const {
    // A flat table: no item has children.
    return parent.isValid() ? 0 : static_cast<int>(FRows.size());
}

int TServerGridModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant TServerGridModel::data(const QModelIndex& index, int role) const {
    // Only DisplayRole carries data, and rows past the end give an empty value.
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= rowCount()) return {};
    return FRows[static_cast<size_t>(index.row())][static_cast<size_t>(index.column())];
}

Qt::ItemFlags TServerGridModel::flags(const QModelIndex& index) const {
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

void TServerGridModel::SetRows(std::vector<TRow> rows) {
    beginResetModel();
    FRows = std::move(rows);
    endResetModel();
}

// Row count follows the value count. For example, 5 rows with 3 values removes rows 3 and 4, and
// new rows keep default cells apart from load and ping.
void TServerGridModel::SetLoadAndPing(const std::vector<TLoadAndPing>& values) {
    const int count = static_cast<int>(values.size());
    if (count < rowCount()) {
        beginRemoveRows({}, count, rowCount() - 1);
        FRows.resize(values.size());
        endRemoveRows();
    } else if (count > rowCount()) {
        beginInsertRows({}, rowCount(), count - 1);
        FRows.resize(values.size());
        endInsertRows();
    }
    // With no rows there is no range to report.
    if (count == 0) return;
    for (size_t i = 0; i < values.size(); ++i) {
        FRows[i][colLoad] = values[i].Load;
        FRows[i][colPing] = values[i].Ping;
    }
    // One notification covers every column from colLoad to colPing across all rows.
    emit dataChanged(index(0, colLoad), index(count - 1, colPing), {Qt::DisplayRole});
}

int TServerListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(FServers.size());
}

int TServerListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : TServerGridModel::ColumnCount;
}

QVariant TServerListModel::data(const QModelIndex& index, int role) const {
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= rowCount()) return {};
    // Cell text is computed from the server object at read time; nothing is stored.
    return CellText(*FServers[static_cast<size_t>(index.row())], index.column());
}

Qt::ItemFlags TServerListModel::flags(const QModelIndex& index) const {
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

void TServerListModel::SetServers(TBoundServerList servers) {
    beginResetModel();
    FServers = std::move(servers);
    endResetModel();
}

void TServerListModel::LoadAndPingChanged() {
    // An empty list has no range to report.
    if (FServers.empty()) return;
    emit dataChanged(index(0, TServerGridModel::colLoad), index(rowCount() - 1, TServerGridModel::colPing),
                     {Qt::DisplayRole});
}

TServerListModel::TRow TServerListModel::Row(int row) const {
    // at() throws for a row out of range.
    const TBoundVPNServer& server = *FServers.at(static_cast<size_t>(row));
    TRow texts;
    for (int c = 0; c < TServerGridModel::ColumnCount; ++c)
        texts[static_cast<size_t>(c)] = CellText(server, c);
    return texts;
}

QString TServerListModel::CellText(const TBoundVPNServer& server, int column) {
    switch (column) {
    case TServerGridModel::colFlags:
        // The flag index travels as text, and the delegate parses it back.
        return QString::number(server.GetCountryFlagIndex());
    case TServerGridModel::colServerName:
        return server.GetDisplayName();
    case TServerGridModel::colLoad:
        return server.GetLoadStr();
    case TServerGridModel::colDistance:
        return server.GetDistanceStr();
    case TServerGridModel::colPing: {
        const std::int32_t ping = server.GetPing();
        // A ping of zero or less shows an empty cell.
        return ping > 0 ? QString::number(ping) + QStringLiteral(" ms") : QString();
    }
    default:
        return {};
    }
}

void TServerGridDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                const QModelIndex& index) const {
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : nullptr;
    // The style paints the background and selection before the cell content.
    if (style) style->drawPrimitive(QStyle::PE_PanelItemViewItem, &option, painter, widget);
    const QString text = index.data().toString();
    const QRect cell = option.rect;
    // Saved so the clip, font, pen and opacity set below do not leak into other cells.
    painter->save();
    if (index.column() == TServerGridModel::colFlags) {
        bool ok = false;
        const int flag = text.toInt(&ok);
        // Non-numeric text or no flag source leaves the cell blank.
        if (ok && FFlags) {
            // The device pixel ratio is passed so the pixmap stays sharp on scaled screens.
            const QPixmap pixmap = FFlags->Flag(flag, painter->device()->devicePixelRatioF());
            if (!pixmap.isNull()) {
                // Placed at a fixed left padding and centred vertically in the cell.
                const QRect target(cell.left() + FlagPaddingLeft,
                                   cell.top() + (cell.height() - TDMFlags::FlagHeight) / 2,
                                   TDMFlags::FlagWidth, TDMFlags::FlagHeight);
                // The clip keeps a flag within a column narrower than the flag.
                painter->setClipRect(cell);
                painter->drawPixmap(target, pixmap);
            }
        }
    } else if (!text.isEmpty()) {
        QRect bounds = cell.adjusted(TextPadding, 0, -TextPadding, 0);
        // The ping column uses its own right padding in place of TextPadding.
        if (index.column() == TServerGridModel::colPing) bounds.setRight(cell.right() - FPingPaddingRight);
        painter->setFont(option.font);
        painter->setPen(index.column() == TServerGridModel::colDistance ? DistanceColor : GridTextColor);
        painter->setOpacity(1.0);
        // Plain text: a server name is never read as markup.
        painter->drawText(bounds, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                          option.fontMetrics.elidedText(text, Qt::ElideRight, bounds.width()));
    }
    painter->restore();
}

} // namespace Quelmar
