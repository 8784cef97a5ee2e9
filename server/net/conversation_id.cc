#include "server/net/conversation_id.h"

#include <atomic>
#include <chrono>
#include <cstdio>

#include <unistd.h>

namespace {

uint32_t RunSeed() {
    const uint64_t now = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch() /
                                               std::chrono::microseconds(1));
    return static_cast<uint32_t>(now ^ (now >> 32) ^ (static_cast<uint64_t>(getpid()) << 20));
}

std::atomic<uint32_t> g_count{0};

}  // namespace

void FormatConversationId(char letter, uint32_t seed, uint32_t count,
                          char (&out)[kConversationIdSize]) {
    // Multiplying by an odd number is a one-to-one map of the 32-bit numbers: consecutive
    // conversations get ids that differ in every digit, yet never the same one.
    const uint32_t value = (seed + count) * 0x9E3779B1u;
    std::snprintf(out, sizeof out, "%c%08X", letter, static_cast<unsigned>(value));
}

void NewConversationId(char letter, char (&out)[kConversationIdSize]) {
    static const uint32_t seed = RunSeed();
    FormatConversationId(letter, seed, g_count.fetch_add(1), out);
}
