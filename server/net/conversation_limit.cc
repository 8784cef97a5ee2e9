/*
 * Decides from the caller's clock and byte totals whether a conversation may continue. Start sets
 * both limits and the measuring marks; the rate check and the progress limit then run
 * independently, so a caller must ask for each.
 */
#include "server/net/conversation_limit.h"

namespace {

constexpr int64_t kMinuteMs = 60000;

}  // namespace

void ConversationLimit::Start(uint32_t limitSeconds, uint64_t bytesMoved, int64_t nowMs,
                              uint32_t progressSeconds) {
    progressMs_ = static_cast<int64_t>(progressSeconds) * 1000;
    progressEndMs_ = nowMs + progressMs_;
    limited_ = limitSeconds != 0;
    endMs_ = nowMs + static_cast<int64_t>(limitSeconds) * 1000;
    olderMarkMs_ = newerMarkMs_ = nowMs;
    olderMarkBytes_ = newerMarkBytes_ = bytesMoved;
}

bool ConversationLimit::MayGoOn(uint64_t bytesMoved, int64_t nowMs) {
    // Marks move even before the time limit, so that recent traffic is measured once it passes.
    if (nowMs - newerMarkMs_ >= kMinuteMs) {
        olderMarkMs_ = newerMarkMs_;
        olderMarkBytes_ = newerMarkBytes_;
        newerMarkMs_ = nowMs;
        newerMarkBytes_ = bytesMoved;
    }
    if (!limited_ || nowMs < endMs_) return true;
    const int64_t spanMs = nowMs - olderMarkMs_;
    if (spanMs <= 0) return false;
    const uint64_t moved = bytesMoved - olderMarkBytes_;
    // moved per minute >= the useful rate, without dividing.
    return moved * static_cast<uint64_t>(kMinuteMs) >=
           kUsefulBytesPerMinute * static_cast<uint64_t>(spanMs);
}

void ConversationLimit::Progressed(int64_t nowMs) { progressEndMs_ = nowMs + progressMs_; }

int64_t ConversationLimit::ProgressLeftMs(int64_t nowMs) const {
    if (progressMs_ == 0) return -1;
    return nowMs >= progressEndMs_ ? 0 : progressEndMs_ - nowMs;
}
