// ConversationLimit: how long one conversation may hold its worker. Past its time limit a
// conversation goes on only while data still moves at a useful rate: at least
// kUsefulBytesPerMinute bytes, in either direction, over the last minute or so. A client
// that sends a large message or fetches a large mailbox over a slow link keeps its worker;
// one that only dawdles with short commands loses it. Bytes are bytes, though: a client that
// sends long idle commands (a 1 KB NOOP every 12 s) keeps above the rate without moving any
// mail. So a conversation may also have a progress limit: the time it may go from its start,
// or from the last time it moved something (a message taken), to the next; past it the
// conversation ends whatever its rate. Times are milliseconds of a monotonic
// clock, byte counts a connection's running total (LineConnection::BytesMoved), both given by
// the caller, so the rule can be checked without waiting. One per session; only on its
// worker thread.
#pragma once

#include <cstdint>

class ConversationLimit {
  public:
    // The rate below which a conversation past its limit is ended: about 68 bytes a
    // second, far below any real link and far above a client that drip-feeds commands.
    static constexpr uint64_t kUsefulBytesPerMinute = 4096;

    // Starts the clock of a conversation that may last `limitSeconds` (0: no limit) on a
    // connection that has moved `bytesMoved` bytes so far, and that may go `progressSeconds`
    // (0: no limit) without progress.
    void Start(uint32_t limitSeconds, uint64_t bytesMoved, int64_t nowMs,
               uint32_t progressSeconds = 0);

    // The conversation moved something: the progress limit starts again from `nowMs`.
    void Progressed(int64_t nowMs);
    // Milliseconds left until the progress limit is past (0 once it is); -1 without one.
    int64_t ProgressLeftMs(int64_t nowMs) const;

    // True while the conversation may go on: within its time limit, or past it with at
    // least kUsefulBytesPerMinute bytes a minute moved, measured from a mark between one and
    // two minutes old (from the start when the conversation is younger). Call it between
    // lines; each call also moves the measuring marks along.
    bool MayGoOn(uint64_t bytesMoved, int64_t nowMs);

  private:
    int64_t progressMs_ = 0;  // 0: no progress limit
    int64_t progressEndMs_ = 0;
    int64_t endMs_ = 0;
    bool limited_ = false;
    // The rate is measured from the older mark; the newer one becomes the older once it is
    // a minute old, so the measured span stays between one and two minutes.
    int64_t olderMarkMs_ = 0;
    uint64_t olderMarkBytes_ = 0;
    int64_t newerMarkMs_ = 0;
    uint64_t newerMarkBytes_ = 0;
};
