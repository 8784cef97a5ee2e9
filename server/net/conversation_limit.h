// ConversationLimit: how long one conversation may hold its worker. Past its time limit a
// conversation goes on only while data still moves at a useful rate: at least
// kUsefulBytesPerMinute bytes, in either direction, over the last minute or so. A client
// that sends a large message or fetches a large mailbox over a slow link keeps its worker;
// one that only dawdles with short commands loses it. Times are milliseconds of a monotonic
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
    // connection that has moved `bytesMoved` bytes so far.
    void Start(uint32_t limitSeconds, uint64_t bytesMoved, int64_t nowMs);

    // True while the conversation may go on: within its time limit, or past it with at
    // least kUsefulBytesPerMinute bytes a minute moved, measured from a mark between one and
    // two minutes old (from the start when the conversation is younger). Call it between
    // lines; each call also moves the measuring marks along.
    bool MayGoOn(uint64_t bytesMoved, int64_t nowMs);

  private:
    int64_t endMs_ = 0;
    bool limited_ = false;
    // The rate is measured from the older mark; the newer one becomes the older once it is
    // a minute old, so the measured span stays between one and two minutes.
    int64_t olderMarkMs_ = 0;
    uint64_t olderMarkBytes_ = 0;
    int64_t newerMarkMs_ = 0;
    uint64_t newerMarkBytes_ = 0;
};
