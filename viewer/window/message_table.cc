/*
 * Serves MessageModel rows to Qt views, with a proxy that filters them by a search text. The table
 * reports a row count of its own, which moves only in Refresh and Reset, so views never see rows
 * they were not told about. Cell contents are not copied ahead but read from the model when a view
 * asks. The filter asks its model directly by source row number, so its source must number rows as
 * that model does.
 */
#include "viewer/window/message_table.h"

MessageTable::MessageTable(MessageModel& model, QObject* parent)
    : QAbstractTableModel(parent), model_(model) {}

// The table is flat: a valid parent is a cell, and cells have no children.
int MessageTable::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : shownRows_;
}

int MessageTable::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumnCount;
}

QColor MessageTable::StatusColour(MessageStatus status) {
    switch (status) {
        case MessageStatus::Delivered:
            return QColor(214, 240, 214);
        case MessageStatus::Sent:
            return QColor(200, 228, 250);
        case MessageStatus::Deferred:
            return QColor(255, 236, 179);
        case MessageStatus::Queued:
            return QColor(240, 240, 240);
        case MessageStatus::Bounced:
        case MessageStatus::Failed:
            return QColor(250, 200, 200);
        case MessageStatus::Rejected:
            return QColor(230, 200, 240);
        case MessageStatus::Received:
            return QColor(255, 255, 255);
    }
    return QColor(255, 255, 255);
}

QVariant MessageTable::data(const QModelIndex& index, int role) const {
    // This checks against the announced rows, not the model's present count, so after the model
    // drops rows Reset must run before a view asks again.
    if (!index.isValid() || index.row() >= shownRows_) {
        return QVariant();
    }
    const MessageRow& row = model_.Row(static_cast<size_t>(index.row()));
    if (role == Qt::BackgroundRole) {
        return StatusColour(row.status);
    }
    if (role == Qt::ForegroundRole) {
        return QColor(Qt::black);
    }
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole) {
        return QVariant();
    }
    // Latin-1 turns each byte into one character, so bytes that are not valid UTF-8 still show.
    auto text = [](const std::string& s) { return QString::fromLatin1(s.data(), s.size()); };
    switch (index.column()) {
        case kTime:
            return text(row.time);
        case kId:
            return text(row.id);
        // A known but empty sender shows as "<>", while an unknown one leaves the cell blank.
        case kFrom:
            return row.fromKnown ? (row.from.empty() ? QStringLiteral("<>") : text(row.from))
                                 : QString();
        case kRecipients: {
            QStringList all;
            for (const std::string& to : row.recipients) {
                all << text(to);
            }
            return all.join(role == Qt::ToolTipRole ? QStringLiteral("\n") : QStringLiteral(", "));
        }
        case kSize:
            return text(row.size);
        case kStatus: {
            QString status = QString::fromLatin1(StatusName(row.status));
            if (role == Qt::ToolTipRole && !row.reason.empty()) {
                status += QStringLiteral(": ") + text(row.reason);
            }
            return status;
        }
        default:
            return QVariant();
    }
}

QVariant MessageTable::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) {
        return QAbstractTableModel::headerData(section, orientation, role);
    }
    static const char* const kTitles[kColumnCount] = {"Time", "Id", "From", "To", "Size", "Status"};
    return section >= 0 && section < kColumnCount ? QString::fromLatin1(kTitles[section])
                                                  : QVariant();
}

// Changes are announced before growth: with 10 rows shown, 12 in the model and 8 the lowest
// changed, dataChanged covers rows 8 to 9, then rows 10 to 11 are inserted. A shrunken model needs
// Reset, as no rows are removed here.
void MessageTable::Refresh() {
    const int lowest = static_cast<int>(model_.TakeLowestChangedRow());
    const int rows = static_cast<int>(model_.RowCount());
    if (lowest < shownRows_) {
        emit dataChanged(index(lowest, 0), index(shownRows_ - 1, kColumnCount - 1));
    }
    if (rows > shownRows_) {
        beginInsertRows(QModelIndex(), shownRows_, rows - 1);
        shownRows_ = rows;
        endInsertRows();
    }
}

void MessageTable::Reset() {
    beginResetModel();
    // The result is dropped because the reset makes views read everything again.
    model_.TakeLowestChangedRow();
    shownRows_ = static_cast<int>(model_.RowCount());
    endResetModel();
}

MessageFilter::MessageFilter(const MessageModel& model, QObject* parent)
    : QSortFilterProxyModel(parent), model_(model) {}

void MessageFilter::SetSearch(const QString& text) {
    std::string needle = LowerAscii(text.trimmed().toLatin1().toStdString());
    // Typing only spaces around the text leaves the needle equal and skips filtering every row
    // again.
    if (needle == needle_) {
        return;
    }
    needle_ = needle;
    invalidateRowsFilter();
}

bool MessageFilter::filterAcceptsRow(int sourceRow, const QModelIndex&) const {
    return sourceRow >= 0 && static_cast<size_t>(sourceRow) < model_.RowCount() &&
           model_.RowMatches(static_cast<size_t>(sourceRow), needle_);
}
