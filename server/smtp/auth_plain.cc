#include "server/smtp/auth_plain.h"

namespace {

// Moves `offset` just past the NUL that ends the field starting there. False when no NUL
// lies within the message.
bool SkipField(const char* message, size_t size, size_t& offset) {
    while (offset < size && message[offset] != 0) ++offset;
    if (offset >= size) return false;
    ++offset;
    return true;
}

}  // namespace

bool SplitPlainMessage(const char* message, size_t size, const char** user, const char** password) {
    *user = nullptr;
    *password = nullptr;
    if (message == nullptr) return false;
    size_t offset = 0;
    if (!SkipField(message, size, offset)) return false;
    size_t userStart = offset;
    if (!SkipField(message, size, offset)) return false;
    size_t passwordStart = offset;
    if (!SkipField(message, size, offset)) return false;
    *user = message + userStart;
    *password = message + passwordStart;
    return true;
}
