// DataEncoder: turns a stored message into the text that follows an SMTP DATA command.
// Every line end of the stored text (CR LF, a CR alone or an LF alone) becomes CR LF, so a
// bare CR or LF never reaches the next server as one, and a line that begins with "."
// gets a second one in front (RFC 5321 4.5.2). A last line without a line end is ended.
// The closing "." line is not part of the output. Belongs to one thread.
#pragma once

#include <cstddef>
#include <string>

class DataEncoder {
  public:
    // Appends the encoded form of the next `size` bytes of the message to `out`. A CR at
    // the end of one piece and an LF at the start of the next make one line end.
    void Feed(const char* data, size_t size, std::string& out);
    // Ends the text: appends CR LF when the last line had no line end (or ended in a CR
    // whose partner never came). Afterwards the encoder starts afresh.
    void Finish(std::string& out);

  private:
    bool lineStart_ = true;
    bool pendingCr_ = false;
};
