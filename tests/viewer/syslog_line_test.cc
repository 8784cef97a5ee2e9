/*
 * Checks the functions that read a datagram's priority prefix, name its severity and mask bytes
 * that should not reach the log or the display. They work on a pointer and a byte count, so the
 * tests include zero bytes and a count shorter than the buffer.
 */
#include "viewer/syslog_line.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(SyslogLine, PriorityPrefix) {
    struct Row {
        const char* datagram;
        bool recognised;
        int severity;
    };
    // One to three characters may stand between the brackets, and the severity is their value
    // modulo 8: 191 gives 7, 16 gives 0. Values above 191 are not refused.
    const Row rows[] = {
        {"<22>Sep  1 08:05:09 handheld MAILD: Brevlin", true, 6},
        {"<0>x", true, 0},
        {"<7>", true, 7},
        {"<16>", true, 0},
        {"<191>msg", true, 7},
        {"<999>msg", true, 999 % 8},
        {"<1234>msg", false, -1},  // four digits: no prefix
        {"<12345>", false, -1},
        {"22>msg", false, -1},
        {"<22", false, -1},
        {"<>msg", false, -1},  // nothing between the brackets
        {"<ab>msg", true, 0},  // not a number: ParseDecimal gives 0
        {"", false, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.datagram);
        int severity = -1;
        std::string bytes = row.datagram;
        EXPECT_EQ(ParsePrioritySeverity(bytes.data(), bytes.size(), &severity), row.recognised);
        // The severity is compared just for recognised prefixes.
        if (row.recognised) {
            EXPECT_EQ(severity, row.severity);
        }
    }
}

TEST(SyslogLine, PrefixIsLookedForOnlyWithinTheCount) {
    // The bytes after the count are not the datagram's.
    const char bytes[] = "<2>";
    int severity = -1;
    // A count of 2 covers "<2"; the closing bracket lies beyond it.
    EXPECT_FALSE(ParsePrioritySeverity(bytes, 2, &severity));
}

TEST(SyslogLine, Labels) {
    const char* want[] = {"EMG:", "ART:", "CRT:", "ERR:", "WRN:", "NTC:", "INF:", "DBG:"};
    for (int severity = 0; severity < 8; ++severity) {
        EXPECT_STREQ(SeverityLabel(severity), want[severity]) << severity;
    }
}

TEST(SyslogLine, ControlMaskKeepsPrintableAndHighBytes) {
    // The zero byte is appended separately, because building a string from a literal stops at the
    // first one.
    std::string line = std::string("a\x01\tb\x7f\x80\xe9~ \r\n\x1b") + std::string(1, '\0') + "z";
    MaskControlBytes(line.data(), line.size());
    EXPECT_EQ(line, "a??b?\x80\xe9~ ????z");
}

TEST(SyslogLine, MaskKeepsPrintableAsciiAndLineEnds) {
    // Unlike the mask above, this one keeps "\r\n" and replaces the bytes from 0x80 up.
    std::string line = std::string("a\x01\tb\x7f\x80\xe9~ \r\n") + std::string(1, '\0') + "z";
    MaskForDisplay(line.data(), line.size());
    EXPECT_EQ(line, "a??b???~ \r\n?z");
}

}  // namespace
