// MessageTable: the messages view's model over the viewer's MessageModel (one row per
// message or refused command: time, id, from, recipients, size, status, coloured by status),
// and MessageFilter, the search that hides the rows that do not match. Only on the GUI thread.
#pragma once

#include <QAbstractTableModel>
#include <QColor>
#include <QSortFilterProxyModel>
#include <string>

#include "viewer/message_model.h"

class MessageTable : public QAbstractTableModel {
    Q_OBJECT
  public:
    enum Column { kTime, kId, kFrom, kRecipients, kSize, kStatus, kColumnCount };

    // Keeps a reference to `model`, which must outlive the table; the table shows the rows
    // the model had at the last Refresh.
    explicit MessageTable(MessageModel& model, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // Tells the views about rows the model added or changed since the last Refresh.
    void Refresh();
    // After the model dropped or rebuilt its rows.
    void Reset();

    // The background of a status.
    static QColor StatusColour(MessageStatus status);

  private:
    MessageModel& model_;
    int shownRows_ = 0;
};

// Hides the rows whose ids, addresses, Message-ID and line texts do not hold the search text
// (any case).
class MessageFilter : public QSortFilterProxyModel {
    Q_OBJECT
  public:
    MessageFilter(const MessageModel& model, QObject* parent = nullptr);
    void SetSearch(const QString& text);

  protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

  private:
    const MessageModel& model_;
    std::string needle_;  // lower case
};
