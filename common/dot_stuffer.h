// DotStuffer: the transparency rule of SMTP DATA and POP3 multi-line answers (RFC 5321
// 4.5.2, RFC 1939 3): a line that begins with "." gets a second one in front, so the lone
// "." that ends the text cannot occur inside it. Fed in pieces; a line end split between
// two pieces counts as one. What counts as a line end, and what goes out for it, is the
// caller's choice:
//   Kept      lines end at LF; every byte goes out as it came (a stored message sent by
//             POP3: a client that undoes the stuffing gets the file byte for byte).
//   LfToCrLf  lines end at LF, a CR just before the LF belonging to the line end; each goes
//             out as CR LF, a CR elsewhere stays in the line (sendmail's input).
//   AnyToCrLf CR LF, a CR alone and an LF alone each end a line and go out as CR LF, so a
//             bare CR or LF never reaches the next server as one (rundle's queue files).
// The closing "." line is never part of the output. Belongs to one thread.
#pragma once

#include <cstddef>
#include <string>

class DotStuffer {
  public:
    enum class LineEnds { Kept, LfToCrLf, AnyToCrLf };

    explicit DotStuffer(LineEnds lineEnds) : lineEnds_(lineEnds) {}

    // Appends the stuffed form of the next `size` bytes to `out`.
    void Feed(const char* data, size_t size, std::string& out);
    // Ends the text. With LfToCrLf and AnyToCrLf an open last line (or a CR whose partner
    // never came) is ended with CR LF; Kept appends nothing. The stuffer then starts afresh.
    void Finish(std::string& out);

    // True when the bytes fed so far end a line (or none were fed).
    bool AtLineStart() const { return lineStart_ && !pendingCr_; }

  private:
    void FeedKept(const char* data, size_t size, std::string& out);

    LineEnds lineEnds_;
    bool lineStart_ = true;
    bool pendingCr_ = false;  // a CR whose meaning depends on the next byte
};
