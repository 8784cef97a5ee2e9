/*
 * Builds the message table from log lines and finds the lines that belong together. Add files each
 * line under its id and updates the row of the message it names, or makes a rejected row.
 * LinesOfRow and LinesFor turn a row, id or address into a list of linked ids, and LinesOfIds
 * turns that list into line indexes. Rows refer to each other by id rather than by pointer,
 * because the row vector moves its elements as it grows.
 */
#include "viewer/message_model.h"

#include <algorithm>
#include <set>
#include <utility>

#include "common/log_events.h"

namespace {

// Rejected is not in the table: that state comes only from the reject branch of Add. For a text
// not listed, `known` is false and the returned Received must not be used as a status.
MessageStatus StatusOfText(const std::string& text, bool* known) {
    static const std::pair<const char*, MessageStatus> kNames[] = {
        {log_events::kStatusDelivered, MessageStatus::Delivered},
        {log_events::kStatusSent, MessageStatus::Sent},
        {log_events::kStatusDeferred, MessageStatus::Deferred},
        {log_events::kStatusBounced, MessageStatus::Bounced},
        {log_events::kStatusQueued, MessageStatus::Queued},
        {log_events::kStatusFailed, MessageStatus::Failed},
    };
    for (const auto& [name, status] : kNames) {
        if (text == name) {
            *known = true;
            return status;
        }
    }
    *known = false;
    return MessageStatus::Received;
}

void AddRecipient(MessageRow& row, const std::string& address) {
    if (std::find(row.recipients.begin(), row.recipients.end(), address) == row.recipients.end()) {
        row.recipients.push_back(address);
    }
}

}  // namespace

const char* StatusName(MessageStatus status) {
    switch (status) {
        case MessageStatus::Received:
            return "received";
        case MessageStatus::Queued:
            return log_events::kStatusQueued;
        case MessageStatus::Delivered:
            return log_events::kStatusDelivered;
        case MessageStatus::Sent:
            return log_events::kStatusSent;
        case MessageStatus::Deferred:
            return log_events::kStatusDeferred;
        case MessageStatus::Bounced:
            return log_events::kStatusBounced;
        case MessageStatus::Failed:
            return log_events::kStatusFailed;
        case MessageStatus::Rejected:
            return log_events::kStatusRejected;
    }
    return "received";
}

void MessageModel::AddText(std::string_view text) {
    LogLine line;
    ParseLogLine(text, &line);
    Add(std::move(line));
}

void MessageModel::Touch(size_t row) { lowestChanged_ = std::min(lowestChanged_, row); }

// Setting the mark to the row count means "nothing changed", and still catches the next row added.
// With 5 rows and rows 3 and 1 touched, this returns 1 and sets the mark to 5; a new row then gets
// index 5 and is reported.
size_t MessageModel::TakeLowestChangedRow() {
    size_t lowest = std::min(lowestChanged_, rows_.size());
    lowestChanged_ = rows_.size();
    return lowest;
}

// Finds or creates the row of a message id and marks it as changed either way. It returns an index
// because push_back can move the rows; a MessageRow reference taken before this call may no longer
// be valid after it.
size_t MessageModel::RowFor(const std::string& id, const LogLine& line) {
    auto found = rowOfMessage_.find(id);
    if (found != rowOfMessage_.end()) {
        Touch(found->second);
        return found->second;
    }
    MessageRow row;
    row.id = id;
    row.time = line.time;
    row.searchText = LowerAscii(id);
    rows_.push_back(std::move(row));
    rowOfMessage_.emplace(id, rows_.size() - 1);
    Touch(rows_.size() - 1);
    return rows_.size() - 1;
}

void MessageModel::UpdateStatus(MessageRow& row) {
    if (row.status == MessageStatus::Rejected) {
        return;
    }
    // The most pressing state of any recipient: a failure before a wait, a wait before a
    // success; a message without any delivery line yet is "received".
    static const MessageStatus kOrder[] = {MessageStatus::Bounced,  MessageStatus::Failed,
                                           MessageStatus::Deferred, MessageStatus::Queued,
                                           MessageStatus::Sent,     MessageStatus::Delivered};
    // The order of kOrder decides, not the order of the recipients: with one recipient sent and
    // another deferred, the row shows deferred.
    for (MessageStatus candidate : kOrder) {
        for (const auto& [address, status] : row.recipientStatus) {
            if (status == candidate) {
                row.status = candidate;
                return;
            }
        }
    }
    row.status = MessageStatus::Received;
}

void MessageModel::Add(LogLine line) {
    using namespace log_events;
    // The position the line will have once it is stored at the end of this method. It is stored
    // last because the move empties `line`, which the code before it still reads.
    const size_t index = lines_.size();
    if (!line.id.empty()) {
        linesOfId_[line.id].push_back(index);
    }
    if (line.parsed && IsMessageId(line.id)) {
        size_t r = RowFor(line.id, line);
        MessageRow& row = rows_[r];
        // The line break keeps a search text from matching across the end of one line and the
        // start of the next.
        row.searchText += '\n';
        row.searchText += LowerAscii(line.body);
        if (line.event == kEventAccepted) {
            row.time = line.time;
            row.from = line.Address(kKeyFrom);
            row.fromKnown = line.Has(kKeyFrom);
            if (const std::string* conn = line.Get(kKeyConn)) {
                // A repeated accepted line with the same conn must not list the message twice
                // under its conversation.
                if (row.conversation != *conn) {
                    row.conversation = *conn;
                    messagesOfConversation_[*conn].push_back(row.id);
                }
            }
            if (const std::string* size = line.Get(kKeySize)) {
                row.size = *size;
            }
            if (const std::string* msgid = line.Get(kKeyMessageId)) {
                row.messageId = *msgid;
            }
        } else if (line.event == kEventBounce) {
            const std::string* bounceId = line.Get(kKeyId);
            if (bounceId != nullptr && IsMessageId(*bounceId)) {
                std::string original = row.id;
                // The link is kept in both directions, here and in the bounce's `parent`, so a
                // search that starts at either message reaches the other.
                if (std::find(row.bounces.begin(), row.bounces.end(), *bounceId) ==
                    row.bounces.end()) {
                    row.bounces.push_back(*bounceId);
                }
                // Row references may move when the bounce's row is added.
                size_t b = RowFor(*bounceId, line);
                MessageRow& bounce = rows_[b];
                bounce.parent = original;
                if (!bounce.fromKnown) {
                    bounce.fromKnown = true;  // a bounce goes out with the null sender
                }
                if (line.Has(kKeyTo)) {
                    AddRecipient(bounce, line.Address(kKeyTo));
                    bounce.searchText += '\n';
                    bounce.searchText += LowerAscii(line.Address(kKeyTo));
                }
            }
        } else if (line.Has(kKeyTo) && line.Has(kKeyStatus)) {
            bool known = false;
            MessageStatus status = StatusOfText(*line.Get(kKeyStatus), &known);
            // A status word that StatusOfText does not know leaves recipients, status and reason
            // as they were.
            if (known) {
                std::string to = line.Address(kKeyTo);
                AddRecipient(row, to);
                // A later line for the same recipient replaces the earlier state, so one that was
                // deferred and then sent counts as sent.
                row.recipientStatus[to] = status;
                // The note of a success is not a reason, so the text of the last trouble stays in
                // the row even after a retry succeeds.
                if (!line.note.empty() && status != MessageStatus::Delivered &&
                    status != MessageStatus::Sent) {
                    row.reason = line.note;
                }
                UpdateStatus(row);
            }
        }
    } else if (line.parsed && IsConversationId(line.id) && line.event == kEventReject) {
        // Each refusal gets a new row that is not entered in rowOfMessage_. Two refusals in one
        // conversation therefore give two rows, and later lines do not change them.
        MessageRow row;
        row.id = line.id;
        row.conversation = line.id;
        row.time = line.time;
        row.from = line.Address(kKeyFrom);
        row.fromKnown = line.Has(kKeyFrom);
        if (line.Has(kKeyTo)) {
            row.recipients.push_back(line.Address(kKeyTo));
        }
        row.reason = line.note;
        row.status = MessageStatus::Rejected;
        row.searchText = LowerAscii(line.id) + '\n' + LowerAscii(line.body);
        rows_.push_back(std::move(row));
        Touch(rows_.size() - 1);
    }
    lines_.push_back(std::move(line));
}

// `ids` is both the result and the record of what was visited. Bounce and parent point at each
// other, so without the check at the top the recursion would not end: from M1 it goes to its
// bounce M2, whose parent M1 is already listed. A conversation is added as an id only; the other
// messages it brought are not followed.
void MessageModel::CollectIds(const std::string& messageId, std::vector<std::string>* ids) const {
    if (std::find(ids->begin(), ids->end(), messageId) != ids->end()) {
        return;
    }
    ids->push_back(messageId);
    auto found = rowOfMessage_.find(messageId);
    if (found == rowOfMessage_.end()) {
        return;
    }
    const MessageRow& row = rows_[found->second];
    if (!row.conversation.empty() &&
        std::find(ids->begin(), ids->end(), row.conversation) == ids->end()) {
        ids->push_back(row.conversation);
    }
    for (const std::string& bounce : row.bounces) {
        CollectIds(bounce, ids);
    }
    if (!row.parent.empty()) {
        CollectIds(row.parent, ids);
    }
}

std::vector<size_t> MessageModel::LinesOfIds(const std::vector<std::string>& ids) const {
    std::vector<size_t> lines;
    for (const std::string& id : ids) {
        auto found = linesOfId_.find(id);
        if (found != linesOfId_.end()) {
            lines.insert(lines.end(), found->second.begin(), found->second.end());
        }
    }
    std::sort(lines.begin(), lines.end());
    lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    return lines;
}

std::vector<size_t> MessageModel::LinesOfRow(size_t r) const {
    const MessageRow& row = rows_[r];
    std::vector<std::string> ids;
    // A rejected row has no entry in rowOfMessage_, so its lines are found through its
    // conversation id.
    if (row.status == MessageStatus::Rejected) {
        ids.push_back(row.conversation);
    } else {
        CollectIds(row.id, &ids);
    }
    return LinesOfIds(ids);
}

std::vector<size_t> MessageModel::LinesFor(std::string_view wanted) const {
    std::vector<std::string> ids;
    std::string key(wanted);
    if (IsMessageId(key)) {
        if (linesOfId_.count(key) != 0) {
            CollectIds(key, &ids);
        }
    } else if (IsConversationId(key)) {
        if (linesOfId_.count(key) != 0) {
            ids.push_back(key);
        }
        // Looked up even when the conversation has no lines of its own, since an accepted line
        // alone makes this link.
        auto found = messagesOfConversation_.find(key);
        if (found != messagesOfConversation_.end()) {
            for (const std::string& message : found->second) {
                CollectIds(message, &ids);
            }
        }
    } else {
        std::string address = LowerAscii(key);
        // "<>" becomes the empty address, which finds messages with the null sender. The fromKnown
        // test below keeps out rows whose sender no line has named yet, as their `from` is empty
        // too.
        if (address.size() >= 2 && address.front() == '<' && address.back() == '>') {
            address = address.substr(1, address.size() - 2);
        }
        for (const MessageRow& row : rows_) {
            bool match = row.fromKnown && LowerAscii(row.from) == address;
            for (const std::string& to : row.recipients) {
                match = match || LowerAscii(to) == address;
            }
            if (!match) {
                continue;
            }
            if (row.status == MessageStatus::Rejected) {
                if (std::find(ids.begin(), ids.end(), row.conversation) == ids.end()) {
                    ids.push_back(row.conversation);
                }
            } else {
                CollectIds(row.id, &ids);
            }
        }
    }
    return LinesOfIds(ids);
}

// The needle is not lowered here, so one with capital letters finds nothing. `r` must be below
// RowCount().
bool MessageModel::RowMatches(size_t r, std::string_view lowerNeedle) const {
    if (lowerNeedle.empty()) {
        return true;
    }
    const MessageRow& row = rows_[r];
    return row.searchText.find(lowerNeedle) != std::string::npos ||
           LowerAscii(row.conversation).find(lowerNeedle) != std::string::npos;
}

void MessageModel::KeepNewest(size_t keep) {
    if (lines_.size() <= keep) {
        return;
    }
    std::deque<LogLine> old = std::move(lines_);
    Clear();
    for (size_t i = old.size() - keep; i < old.size(); ++i) {
        Add(std::move(old[i]));
    }
}

void MessageModel::Clear() {
    lines_.clear();
    rows_.clear();
    rowOfMessage_.clear();
    linesOfId_.clear();
    messagesOfConversation_.clear();
    // Zero makes the next TakeLowestChangedRow report from the first row, so rows built again
    // after a Clear all count as changed.
    lowestChanged_ = 0;
}
