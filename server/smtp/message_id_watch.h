// MessageIdWatch: finds the Message-ID field of a message as its lines go by (in the pieces
// the session receives them in, dot-unstuffed), for the log line of an accepted message.
// Only the header section is looked at; a field folded over several lines is joined. The
// value is kept as it stands without its blanks ("<abc@example.org>"), at most kValueMax
// bytes; the first Message-ID field counts. One object per session, reset per message.
#pragma once

#include <cstddef>
#include <string>

class MessageIdWatch {
  public:
    static constexpr size_t kValueMax = 998;

    void Reset();
    // One piece of a message line; `startsLine` when it begins its line, `endsLine` when the
    // line ends with it.
    void Feed(const char* piece, size_t length, bool startsLine, bool endsLine);
    // Fields the server adds itself (CR LF lines, such as the Message-ID a submission port
    // puts into a message without one): taken when no Message-ID was seen yet.
    void AddedFields(const std::string& fields);
    // The value found so far; "" when none. Call End first when the message is over.
    const std::string& Value() const { return value_; }
    // The message is over: a field still being gathered is judged.
    void End();

  private:
    void Judge();

    bool inHeader_ = true;
    // The field being gathered (first line and continuations), at most kValueMax + 16 bytes.
    std::string field_;
    std::string value_;
};
