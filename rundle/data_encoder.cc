/*
 * Encodes a message piece by piece: two flags carry the line state from one Feed to the next, and
 * Finish, called after the last piece, closes the text and resets them.
 */
#include "rundle/data_encoder.h"

void DataEncoder::Feed(const char* data, size_t size, std::string& out) {
    for (size_t i = 0; i < size; ++i) {
        const char c = data[i];
        if (pendingCr_) {
            pendingCr_ = false;
            if (c == '\n') continue;  // the LF of a CR LF pair already written
        }
        if (c == '\r' || c == '\n') {
            out += "\r\n";
            lineStart_ = true;
            pendingCr_ = (c == '\r');
            continue;
        }
        if (lineStart_ && c == '.') out += '.';
        lineStart_ = false;
        out += c;
    }
}

void DataEncoder::Finish(std::string& out) {
    // An empty message gains nothing, since the encoder begins at a line start.
    if (!lineStart_) out += "\r\n";
    lineStart_ = true;
    pendingCr_ = false;
}
