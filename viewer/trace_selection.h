// TraceSelection: which lines --trace prints, found without holding the lines. It follows
// the links MessageModel::LinesFor follows (a message's conversation from `accepted
// conn=SID`, its bounces and the message a bounce is of, the messages a conversation
// brought, the messages from or to an address and the conversations that had it refused),
// but keeps only the ids found. The links may stand in any order in the files, so the
// caller reads them again until a whole reading finds nothing new: the ids are then
// complete, and the lines of that reading are exactly the lines to print. One thread.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

#include "viewer/log_line.h"

class TraceSelection {
  public:
    // `wanted`: a message id, a conversation id, or an address (angle brackets and escapes
    // as \xHH optional, any case).
    explicit TraceSelection(std::string_view wanted);

    // Learns the links of one line. True when it found an id not known before.
    bool Learn(const LogLine& line);
    // True when the line belongs to the trace (its id is one of those found).
    bool Wants(const LogLine& line) const;

  private:
    bool AddMessage(const std::string& id);
    bool AddConversation(const std::string& id);
    bool IsWantedAddress(std::string_view value) const;

    enum class Kind { Message, Conversation, Address };
    Kind kind_;
    std::string wanted_;  // the id, or the bare address in lower case
    // Messages whose links are followed, and conversations whose lines are printed.
    std::unordered_set<std::string> messages_;
    std::unordered_set<std::string> conversations_;
};
