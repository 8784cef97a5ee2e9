/*
 * Finds gaps in each sender's datagram numbers and words them for the log. Observe compares a
 * line's number with the last one kept for its process, so lines have to be passed in the order
 * they arrived.
 */
#include "viewer/loss_counter.h"

std::string LossReport::Text() const {
    std::string text = std::to_string(count);
    text += count == 1 ? " line lost from " : " lines lost from ";
    text += sender;
    text += " between ";
    text += after;
    text += " and ";
    text += before;
    return text;
}

bool LossCounter::Observe(const LogLine& line, LossReport* report) {
    if (!line.parsed || line.seq == 0 || line.pid < 0) {
        return false;
    }
    std::string key = line.host + "[" + std::to_string(line.pid) + "]";
    auto [it, added] = senders_.try_emplace(key);
    Sender& sender = it->second;
    bool lost = false;
    // A process seen for the first time only sets the starting number. After 7, a 10 reports 10 -
    // 7 - 1 = 2 lost.
    if (!added && line.seq > sender.lastSeq + 1) {
        report->count = line.seq - sender.lastSeq - 1;
        report->sender = ProgramOfTag(line.tag) + "[" + std::to_string(line.pid) + "]";
        report->after = sender.lastClock;
        report->before = line.clock;
        total_ += report->count;
        lost = true;
    }
    // A number that goes back (or repeats) is a new process: counting starts again here.
    sender.lastSeq = line.seq;
    sender.lastClock = line.clock;
    return lost;
}

void LossCounter::Clear() {
    senders_.clear();
    total_ = 0;
}
