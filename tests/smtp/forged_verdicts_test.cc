// Authentication-Results fields in the server's name, found in a header section fed in
// pieces as it is written to the message file: the ranges left out must be the forged
// fields' whole stored lines, wherever a lenient client would see such a field.
#include "server/smtp/forged_verdicts.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The message with the watched ranges cut out, fed in pieces of `piece` bytes after a
// 10-byte stand-in for the trace lines.
std::string WithoutForged(const std::string& message, size_t piece) {
    const std::string file = "TRACE....\n" + message;
    ForgedVerdictWatch watch;
    watch.Start(10, {"mx.local.test", "HOST.local.test."});
    for (size_t at = 10; at < file.size(); at += piece)
        watch.Feed(file.data() + at, std::min(piece, file.size() - at));
    std::string kept;
    uint64_t at = 0;
    for (const platform::CopyRange& range : watch.Finish()) {
        EXPECT_GE(range.offset, at);
        kept += file.substr(at, range.offset - at);
        at = range.offset + range.length;
    }
    return (kept + file.substr(at)).substr(10);
}

TEST(ForgedVerdictWatch, LeavesOutTheServersVerdicts) {
    const std::string keep = "Subject: x\r\n";
    const std::string body = "\r\nAuthentication-Results: mx.local.test; body\r\n";
    const std::string window(ForgedVerdictWatch::kIdWindow, 'x');
    struct Case {
        std::string lines;  // between `keep` and the body
        std::string kept;   // what of them stays
    } cases[] = {
        {"Authentication-Results: mx.local.test; dkim=pass\r\n", ""},
        {"authentication-results  : MX.Local.Test.; spf=pass\r\n", ""},
        {"Authentication-Results: \"mx.local.test\"; spf=pass\r\n", ""},
        {"Authentication-Results: (hi) host.local.test 1; spf=pass\r\n", ""},
        {"Authentication-Results:\r\n mx.local.test;\r\n\tdkim=pass\r\n", ""},
        {"Authentication-Results: mx.local.test\r\n", ""},
        {"Authentication-Results: mx.local.test.; x\r\nAuthentication-Results: host.local.test; "
         "y\r\n",
         ""},
        // After a bare LF or CR: the whole stored line goes.
        {"X-A: 1\nAuthentication-Results: mx.local.test; dmarc=pass\r\n", ""},
        {"X-A: 1\rAuthentication-Results: mx.local.test; dmarc=pass\r\n", ""},
        // Around lines a strict reader would stop at.
        {"No colon\r\nAuthentication-Results: mx.local.test; a\r\n", "No colon\r\n"},
        {"Authentication-Results: mx.local.test; a\r\nNo colon\r\n", "No colon\r\n"},
        // An id that cannot be read within the window.
        {"Authentication-Results: (" + window + ") mx.local.test; a\r\n", ""},
        // Other servers' verdicts and look-alike names stay.
        {"Authentication-Results: other.test; spf=pass\r\n", "="},
        {"Authentication-Results: mx.local.test.evil; spf=pass\r\n", "="},
        {"X-Authentication-Results: mx.local.test; spf=pass\r\n", "="},
        {"Comment: x\r\n Authentication-Results: mx.local.test;\r\n", "="},
        {"Authentication-Results: other.test; (" + window + ")\r\n", "="},
    };
    for (const Case& c : cases) {
        const std::string kept = c.kept == "=" ? c.lines : c.kept;
        const std::string message = keep + c.lines + "X-End: 1\r\n" + body;
        const std::string expected = keep + kept + "X-End: 1\r\n" + body;
        for (size_t piece : {1, 7, 4096}) {
            EXPECT_EQ(WithoutForged(message, piece), expected) << c.lines;
        }
    }
    // A section that starts with a folded line.
    EXPECT_EQ(WithoutForged(" folded\r\nAuthentication-Results: mx.local.test; a\r\n" + body, 3),
              " folded\r\n" + body);
}

TEST(ForgedVerdictWatch, FollowsAHugeHeaderWithBoundedMemory) {
    std::string message = "Subject: x\r\n";
    for (int i = 0; i < 30000; ++i) message += "X-Filler: " + std::string(60, 'f') + "\r\n";
    const std::string tail = "From: a@b.test\r\n\r\nbody\r\n";
    EXPECT_EQ(WithoutForged(message + "Authentication-Results: mx.local.test; a\r\n" + tail, 65536),
              message + tail);
}

TEST(ForgedVerdictWatch, MessageEndingInItsHeader) {
    EXPECT_EQ(WithoutForged("Authentication-Results: mx.local.test; a\r\n", 5), "");
    EXPECT_EQ(WithoutForged("X: 1\r\nAuthentication-Results: mx.local.test; a\r\n", 5), "X: 1\r\n");
}

}  // namespace
