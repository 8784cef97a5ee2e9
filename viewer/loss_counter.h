// LossCounter: finds the datagrams lost between the viewer and each sender. Every sending
// process numbers its datagrams (#1, #2, ...) with one counter, whatever tag a line carries
// (tolvane's RSMTP, POP3 and MAILD lines share it), so a gap between two numbers of the
// same process (HOST and PID) is the count of lines lost on the way. A number that goes back
// (a new process with the same pid, or a restart at #1) starts that sender afresh. Lines
// without a number or without a pid are never counted. Only on one thread (the receiver's).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "viewer/log_line.h"

struct LossReport {
    uint64_t count = 0;  // lines lost
    std::string sender;  // "tolvane[1234]" (the program of the line's tag, else the tag)
    std::string after;   // clock of the last line before the gap ("14:02:11")
    std::string before;  // clock of the line after it

    // "212 lines lost from tolvane[1234] between 14:02:11 and 14:02:12" ("1 line lost ..."
    // for one)
    std::string Text() const;
};

class LossCounter {
  public:
    // Takes the next line of a sender. Returns true and fills `report` when the line shows
    // lines lost before it.
    bool Observe(const LogLine& line, LossReport* report);

    uint64_t TotalLost() const { return total_; }
    void Clear();

  private:
    struct Sender {
        uint64_t lastSeq = 0;
        std::string lastClock;
    };
    std::map<std::string, Sender> senders_;  // by "HOST[PID]"
    uint64_t total_ = 0;
};
