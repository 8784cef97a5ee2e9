/*
 * Runs short series of log lines through ParseLogLine and LossCounter::Observe, and compares the
 * loss reports and the running total with what the gaps in the line numbers should give. The order
 * of the lines matters, since each number is judged against the last one from the same sender. A
 * sender is a host, program and pid together, so different tags of one program share a count.
 */
#include "viewer/loss_counter.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Each case: lines in the order they arrive, and the reports and total they give.
TEST(LossCounter, CountsGapsPerSender) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::vector<std::string> reports;
        uint64_t total;
    };
    // L("MAILD[1]", 5, "14:00:00") gives "<22>Dec 16 14:00:00 mx MAILD[1]: #5 text".
    auto L = [](const char* tagPid, int seq, const char* clock) {
        return std::string("<22>Dec 16 ") + clock + " mx " + tagPid + ": #" + std::to_string(seq) +
               " text";
    };
    // The loss is the new number less the old one less 1: from 5 to 218 it is 212. A number that
    // is equal or lower reports nothing and becomes the new starting point, so 50, 1, 2, 2, 4
    // loses only the 3.
    const Case cases[] = {
        {"no gap", {L("MAILD[1]", 1, "14:00:00"), L("MAILD[1]", 2, "14:00:01")}, {}, 0},
        {"a gap",
         {L("MAILD[1234]", 5, "14:02:11"), L("MAILD[1234]", 218, "14:02:12")},
         {"212 lines lost from tolvane[1234] between 14:02:11 and 14:02:12"},
         212},
        {"one line",
         {L("RUNDLE[7]", 1, "14:00:00"), L("RUNDLE[7]", 3, "14:00:01")},
         {"1 line lost from rundle[7] between 14:00:00 and 14:00:01"},
         1},
        {"unknown tag named as received",
         {L("OTHER[7]", 1, "14:00:00"), L("OTHER[7]", 4, "14:00:01")},
         {"2 lines lost from OTHER[7] between 14:00:00 and 14:00:01"},
         2},
        {"processes counted apart",
         {L("MAILD[1]", 1, "14:00:00"), L("RUNDLE[2]", 10, "14:00:01"),
          L("MAILD[3]", 20, "14:00:02"), L("MAILD[1]", 2, "14:00:03"),
          L("RUNDLE[2]", 11, "14:00:04")},
         {},
         0},
        {"one counter per process across its tags",
         {L("RSMTP[5]", 1, "14:00:00"), L("POP3[5]", 2, "14:00:01"), L("MAILD[5]", 4, "14:00:02"),
          L("RSMTP[5]", 5, "14:00:03"), L("POP3[5]", 9, "14:00:04")},
         {"1 line lost from tolvane[5] between 14:00:01 and 14:00:02",
          "3 lines lost from tolvane[5] between 14:00:03 and 14:00:04"},
         4},
        {"the same pid on two hosts counted apart",
         {L("MAILD[8]", 1, "14:00:00"), "<22>Dec 16 14:00:01 other MAILD[8]: #40 text",
          L("MAILD[8]", 2, "14:00:02")},
         {},
         0},
        {"first line of a sender is no gap", {L("MAILD[1]", 900, "14:00:00")}, {}, 0},
        {"counter going back starts afresh",
         {L("MAILD[1]", 50, "14:00:00"), L("MAILD[1]", 1, "14:00:01"), L("MAILD[1]", 2, "14:00:02"),
          L("MAILD[1]", 2, "14:00:03"), L("MAILD[1]", 4, "14:00:04")},
         {"1 line lost from tolvane[1] between 14:00:03 and 14:00:04"},
         1},
        {"lines without number or pid are never counted",
         {"<22>Dec 16 14:00:00 mx MAILD: #1 x", "<22>Dec 16 14:00:01 mx MAILD: #9 x",
          "<22>Dec 16 14:00:02 mx MAILD[3]: x", "not a syslog line #5"},
         {},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new counter for each case, because several cases use the same pid and would otherwise
        // see each other's last number.
        LossCounter counter;
        std::vector<std::string> reports;
        for (const std::string& text : c.lines) {
            LogLine line;
            // The result is ignored on purpose: a line that fails to parse is passed on too, and
            // must neither report a loss nor change the total.
            ParseLogLine(text, &line);
            LossReport report;
            // The report is read only after Observe returns true.
            if (counter.Observe(line, &report)) {
                reports.push_back(report.Text());
            }
        }
        EXPECT_EQ(reports, c.reports);
        EXPECT_EQ(counter.TotalLost(), c.total);
    }
}

}  // namespace
