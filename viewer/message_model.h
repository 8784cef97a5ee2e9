// MessageModel: the log lines of the mail server and its delivery program, and the messages
// they are about. Each message id makes one row (time, id, sender, recipients, size,
// status); each refused MAIL, RCPT or DATA of a conversation makes a rejected row of its
// own. A message is linked to the conversation that brought it (accepted conn=SID) and to
// its bounces (bounce id=MID), so that every line of a message, its conversation and its
// bounces can be listed in the order the lines came. No GUI library; one thread.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/ascii_case.h"

#include "viewer/log_line.h"

enum class MessageStatus { Received, Queued, Delivered, Sent, Deferred, Bounced, Failed, Rejected };

// "received", "queued", "delivered", "sent", "deferred", "bounced", "failed", "rejected".
const char* StatusName(MessageStatus status);

struct MessageRow {
    std::string id;            // the message id; the conversation id of a rejected row
    std::string conversation;  // conn=SID of the accepted line, or the rejecting conversation
    std::string time;          // time stamp of the row's first line
    std::string from;          // sender address without brackets ("" for the null sender)
    bool fromKnown = false;    // false until a line names the sender
    std::vector<std::string> recipients;
    std::string size;       // bytes, as written
    std::string messageId;  // the Message-ID of the accepted line, brackets kept
    std::string parent;     // the message this one is the bounce of
    std::vector<std::string> bounces;
    std::string reason;  // the reply of a rejected row, or the last failure text
    MessageStatus status = MessageStatus::Received;
    std::map<std::string, MessageStatus> recipientStatus;  // the latest per recipient
    std::string searchText;  // lower-case: ids, addresses, Message-ID, the lines' text
};

class MessageModel {
  public:
    // Parses `text` (one line, its line end optional) and adds it.
    void AddText(std::string_view text);
    // Adds a line parsed before.
    void Add(LogLine line);

    size_t LineCount() const { return lines_.size(); }
    const LogLine& Line(size_t index) const { return lines_[index]; }
    size_t RowCount() const { return rows_.size(); }
    const MessageRow& Row(size_t row) const { return rows_[row]; }

    // The lowest row changed or added since the last call (RowCount() when none), and
    // starts the next round of changes.
    size_t TakeLowestChangedRow();

    // Every line of the row's message or conversation, with its linked conversation,
    // bounces and bounced original, as indexes into the lines, in order.
    std::vector<size_t> LinesOfRow(size_t row) const;
    // The lines for a message id, a conversation id (with every message it brought) or an
    // address (every message from or to it, and every conversation that had it refused),
    // linked as LinesOfRow does. Empty when nothing matches.
    std::vector<size_t> LinesFor(std::string_view idOrAddress) const;

    // True when `lowerNeedle` (lower case) is in the row's ids, addresses, Message-ID or
    // the text of its lines; an empty needle matches every row.
    bool RowMatches(size_t row, std::string_view lowerNeedle) const;

    // Keeps only the newest `keep` lines, building the rows again from them.
    void KeepNewest(size_t keep);
    void Clear();

  private:
    size_t RowFor(const std::string& id, const LogLine& line);
    void CollectIds(const std::string& messageId, std::vector<std::string>* ids) const;
    std::vector<size_t> LinesOfIds(const std::vector<std::string>& ids) const;
    void Touch(size_t row);
    static void UpdateStatus(MessageRow& row);

    std::deque<LogLine> lines_;
    std::vector<MessageRow> rows_;
    std::unordered_map<std::string, size_t> rowOfMessage_;
    std::unordered_map<std::string, std::vector<size_t>> linesOfId_;
    std::unordered_map<std::string, std::vector<std::string>> messagesOfConversation_;
    size_t lowestChanged_ = 0;
};
