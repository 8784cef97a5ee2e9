// LineConnection::ReadLine over a socket pair, and GetWord.
#include "server/net/line_connection.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/clock.h"

#include "server/net/worker_slot.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::string_literals;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A LineConnection on one end of a socket pair; the test writes to the other end.
class ReadLineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        conn_.SetHandle(ends[0]);
        peer_ = ends[1];
    }
    void TearDown() override { ClosePeer(); }

    void Write(const std::string& bytes) {
        ASSERT_EQ(write(peer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void ClosePeer() {
        if (peer_ != -1) close(peer_);
        peer_ = -1;
    }
    // Reads with a 1100-byte output area (size 1098), returns the line, "<-1>" or
    // "<too long>".
    std::string Read(int idleRounds = 30, const WorkerSlot* slot = nullptr) {
        char out[1100];
        int length = conn_.ReadLine(out, 1098, slot, idleRounds);
        if (length == LineConnection::kLineTooLong) return "<too long>";
        if (length < 0) return "<-1>";
        EXPECT_EQ(static_cast<size_t>(length), strlen(out));
        return std::string(out, static_cast<size_t>(length));
    }

    LineConnection conn_;
    int peer_ = -1;
};

TEST_F(ReadLineTest, TwoLinesInOnePacketComeOutOneByOneWithoutWaiting) {
    Write("NOOP\r\nQUIT\r\n");
    ClosePeer();  // any further receive would now fail: both lines must come from the buffer
    EXPECT_EQ(Read(), "NOOP");
    EXPECT_EQ(Read(), "QUIT");
    EXPECT_EQ(Read(), "<-1>");
}

// Each row is delivered in pieces; an idle limit of 0 makes a read that finds no complete
// line give up after one silent second, keeping what it buffered for the next read.
TEST_F(ReadLineTest, LinesSplitAcrossPacketsAreJoined) {
    struct Row {
        const char* name;
        std::vector<std::string> pieces;
        std::string want;
    };
    const Row rows[] = {
        {"split inside the text", {"HELO exa", "mple.org\r\n"}, "HELO example.org"},
        {"split between CR and LF", {"HELO x\r", "\n"}, "HELO x"},
        {"LF alone does not end a line", {"ab\ncd", "\r\n"}, "ab\ncd"},
        {"DEL removed, 0xE9 and controls kept", {"NO\x7FOP\xE9\t", "\x7F\r\n"}, "NOOP\xE9\t"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (size_t i = 0; i + 1 < row.pieces.size(); ++i) {
            Write(row.pieces[i]);
            EXPECT_EQ(Read(0), "<-1>");
        }
        Write(row.pieces.back());
        EXPECT_EQ(Read(0), row.want);
    }
}

TEST_F(ReadLineTest, CrAndLfPartedOnlyByDelEndTheCommand) {
    Write("RSET\r\x7F\nQUIT\r\x7F\x7F\nNOOP\r\n");
    EXPECT_EQ(Read(0), "RSET");
    EXPECT_EQ(Read(0), "QUIT");
    EXPECT_EQ(Read(0), "NOOP");
}

TEST_F(ReadLineTest, ANulByteIsDroppedAloneAndNothingAroundItIsLost) {
    Write("AB\0CD\r\nEF\0\r\nG\r\0\nH\r\0\x7F\0\nI\r\n"s);
    EXPECT_EQ(Read(0), "ABCD");
    EXPECT_EQ(Read(0), "EF");
    EXPECT_EQ(Read(0), "G") << "CR and LF parted only by NUL end a command line";
    EXPECT_EQ(Read(0), "H");
    EXPECT_EQ(Read(0), "I");
}

TEST_F(ReadLineTest, LongestLineIs1021Characters) {
    std::string longest(1021, 'a');
    Write(longest + "\r\n");
    EXPECT_EQ(Read(), longest);
}

// A line too long for the buffer or for the caller's area is read to its end and reported;
// nothing of it is handed out and the next line comes whole.
TEST_F(ReadLineTest, AnOverlongLineIsDroppedWholeAndTheNextLineFollows) {
    struct Row {
        const char* name;
        std::vector<std::string> pieces;
    };
    const Row rows[] = {
        {"1022 characters", {std::string(1022, 'c') + "\r\n"}},
        {"a full buffer, then its end", {std::string(1023, 'b'), "OK\r\n"}},
        {"5000 characters in pieces", {std::string(2500, 'd'), std::string(2500, 'd') + "\r\n"}},
        {"CR last in a full buffer", {std::string(1022, 'e') + "\r", "\n"}},
        {"CR and NUL last in a full buffer", {std::string(1021, 'f') + "\r\0"s, "\0\n"s}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::thread writer([&] {
            for (const std::string& piece : row.pieces) Write(piece);
            Write("NEXT\r\n");
        });
        EXPECT_EQ(Read(), "<too long>");
        EXPECT_EQ(Read(), "NEXT");
        writer.join();
    }
}

TEST_F(ReadLineTest, OutputIsZeroFilledAndLongerLinesAreRefused) {
    Write(
        "HELLO\r\nAB\r\nAB\x7F\x7F\x7F"
        "C\r\n");
    char out[8];
    memset(out, 'X', sizeof out);
    EXPECT_EQ(conn_.ReadLine(out, 3, nullptr, 30), LineConnection::kLineTooLong);
    EXPECT_EQ(std::string(out, 4), std::string("\0\0\0X", 4)) << "only the given size is written";
    memset(out, 'X', sizeof out);
    EXPECT_EQ(conn_.ReadLine(out, 6, nullptr, 30), 2);
    EXPECT_EQ(std::string(out, 7), std::string("AB\0\0\0\0X", 7));
    EXPECT_EQ(conn_.ReadLine(out, 3, nullptr, 30), 3) << "DEL bytes do not count";
    EXPECT_EQ(std::string(out, 3), "ABC");
    EXPECT_EQ(conn_.ReadLine(nullptr, 6, nullptr, 30), -1);
}

// Message lines: pieces of a 1000-byte area (at most 999 bytes each) joined back together
// with a "\n" wherever a piece ended its line.
class ReadMessagePieceTest : public ReadLineTest {
  protected:
    std::string ReadPieces(int lines, int outSize = 1000) {
        std::string joined;
        std::vector<char> out(static_cast<size_t>(outSize));
        while (lines > 0) {
            bool endsLine = false;
            int length = conn_.ReadMessagePiece(out.data(), outSize, endsLine, nullptr, 30);
            if (length < 0) return joined + "<-1>";
            EXPECT_LE(length, outSize - 1);
            EXPECT_EQ(out[static_cast<size_t>(length)], '\0');
            joined.append(out.data(), static_cast<size_t>(length));
            if (endsLine) {
                joined += '\n';
                --lines;
            }
        }
        return joined;
    }
};

TEST_F(ReadMessagePieceTest, LinesOfAnyLengthComeThroughWithTheirBytes) {
    struct Row {
        const char* name;
        std::vector<std::string> pieces;
        int lines;
        std::string want;
        int outSize;
    };
    const std::string x5000(5000, 'x');
    const std::string y1022(1022, 'y');
    const Row rows[] = {
        {"5000 characters", {x5000 + "\r\nnext\r\n"}, 2, x5000 + "\nnext\n", 1000},
        {"DEL, CR and LF alone kept", {"a\x7F\rb\nc\r\n"}, 1, "a\x7F\rb\nc\n", 1000},
        {"NUL kept where it came",
         {"line1 before\0after\r\nline2\r\nline3\r\n"s, "line4\r\n"},
         4,
         "line1 before\0after\nline2\nline3\nline4\n"s,
         1000},
        // A full buffer ending in CR: the CR waits, it is half of the line end.
        {"CR last in a full buffer", {y1022 + "\r", "\n"}, 1, y1022 + "\n", 2000},
        {"empty line", {"\r\n"}, 1, "\n", 1000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::thread writer([&] {
            for (const std::string& piece : row.pieces) {
                Write(piece);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        EXPECT_EQ(ReadPieces(row.lines, row.outSize), row.want);
        writer.join();
    }
}

// Only CR LF ends a message line: a NUL or DEL byte beside a CR, LF or "." is message data,
// so none of these lines is a lone "." that would end the message early.
TEST_F(ReadMessagePieceTest, OnlyCrLfEndsAMessageLine) {
    struct Row {
        const char* name;
        std::string sent;
        int lines;
        std::string want;
    };
    const Row rows[] = {
        {"NUL before the dot", "a\r\n\0.\r\n"s, 2, "a\n\0.\n"s},
        {"NUL after the dot", "a\r\n.\0\r\n"s, 2, "a\n.\0\n"s},
        {"NUL between CR and LF", "a\r\n.\r\0\nb\r\n"s, 2, "a\n.\r\0\nb\n"s},
        {"CR NUL LF before the dot", "a\r\r\0\n.\r\n"s, 1, "a\r\r\0\n.\n"s},
        {"bare LF", "a\n.\nb\r\n", 1, "a\n.\nb\n"},
        {"bare CR", "a\r.\rb\r\n", 1, "a\r.\rb\n"},
        {"DEL between CR and LF", "a\r\x7F\n.\r\n", 1, "a\r\x7F\n.\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Write(row.sent);
        EXPECT_EQ(ReadPieces(row.lines), row.want);
    }
}

TEST_F(ReadMessagePieceTest, CommandAndMessageShareTheBufferWithoutLosingANul) {
    Write("DATA\r\n\0.\r\n.\r\nQU\0IT\r\n"s);
    EXPECT_EQ(Read(), "DATA");
    EXPECT_EQ(ReadPieces(2), "\0.\n.\n"s);
    EXPECT_EQ(Read(), "QUIT");
}

TEST_F(ReadMessagePieceTest, DelIsRemovedOnlyFromTheCommandLineAfterTheMessage) {
    Write("keep\x7F\r\n.\r\nQU\x7FIT\r\n");
    EXPECT_EQ(ReadPieces(2), "keep\x7F\n.\n");
    EXPECT_EQ(Read(), "QUIT");
}

TEST_F(ReadLineTest, SilentPeerRunsOutAtTheLineLimit) {
    auto start = Clock::now();
    EXPECT_EQ(Read(2), "<-1>");
    EXPECT_GE(SecondsSince(start), 1.9);
}

TEST_F(ReadLineTest, DripFedLineRunsOutAtTheLineLimitAndNextReadStartsAfresh) {
    // A byte every 0.5 s by a clock the test moves on never leaves a second of silence; the
    // line still has only its two seconds from the start of the read.
    platform::ManualClock clock;
    platform::ClockOverride inForce(clock);
    std::atomic<bool> dripping{true};
    std::atomic<int> dripped{0};
    std::thread writer([this, &dripping, &dripped, &clock] {
        while (dripping.load()) {
            if (write(peer_, "x", 1) != 1) return;
            ++dripped;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            clock.Advance(500);
        }
    });
    const int64_t start = clock.MonotonicMilliseconds();
    const auto realStart = Clock::now();
    EXPECT_EQ(Read(2), "<-1>");
    const int64_t took = clock.MonotonicMilliseconds() - start;
    dripping = false;
    writer.join();
    EXPECT_GE(took, 2000) << "ended before its limit, after " << dripped.load() << " bytes";
    EXPECT_LT(SecondsSince(realStart), 15.0);
    // A line that comes whole within its time is read; the drip does not count against it.
    std::thread late([this, &clock] {
        clock.Advance(1200);
        Write("\r\n");
    });
    EXPECT_NE(Read(5), "<-1>");
    late.join();
}

TEST_F(ReadLineTest, StopFlagEndsTheRead) {
    WorkerSlot slot;
    Write("QUIT\r\n");
    slot.stop = 1;
    EXPECT_EQ(Read(30, &slot), "<-1>") << "looked at before anything else";

    slot.stop = 0;
    EXPECT_EQ(Read(30, &slot), "QUIT");
    auto start = Clock::now();
    std::thread stopper([&slot] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        slot.stop = 1;
    });
    EXPECT_EQ(Read(30, &slot), "<-1>");
    stopper.join();
    EXPECT_LT(SecondsSince(start), 20.0) << "must end long before the idle limit";
}

TEST_F(ReadLineTest, TimeoutIsRestoredOnEveryReturnPath) {
    WorkerSlot stopped;
    stopped.stop = 1;
    struct Row {
        const char* name;
        std::string input;
        int idleRounds;
        const WorkerSlot* slot;
    };
    const Row rows[] = {
        {"idle limit", "", 0, nullptr},
        {"stop flag", "", 30, &stopped},
        {"line read from the socket", "A\r\n", 30, nullptr},
        {"two lines received at once", "B\r\nC\r\n", 30, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (!row.input.empty()) Write(row.input);
        conn_.SetTimeout(7, 250);
        Read(row.idleRounds, row.slot);
        EXPECT_EQ(conn_.TimeoutSeconds(), 7);
        EXPECT_EQ(conn_.TimeoutMicroseconds(), 250);
    }
    ClosePeer();
    conn_.SetTimeout(7, 250);
    EXPECT_EQ(Read(), "C");  // the buffered line still comes after the peer has gone
    EXPECT_EQ(conn_.TimeoutSeconds(), 7);
    EXPECT_EQ(Read(), "<-1>");
    EXPECT_EQ(conn_.TimeoutSeconds(), 7);
}

TEST_F(ReadLineTest, CloseDropsBufferedBytesBeforeTheNextConnection) {
    Write("A\r\nLEFTOVER\r\n");
    EXPECT_EQ(Read(), "A");
    conn_.Close();
    EXPECT_EQ(conn_.Handle(), -1);
    ClosePeer();
    SetUp();
    Write("B\r\n");
    EXPECT_EQ(Read(), "B");
}

TEST(LineConnectionGetWord, Table) {
    struct Row {
        const char* line;
        int index;
        int size;
        int want;
        const char* word;  // compared when want is 1
    };
    const Row rows[] = {
        {"MAIL FROM:<a@b.example>", -1, 31, 1, "MAIL"},
        {"MAIL FROM:<a@b.example>", 0, 31, 1, "FROM:<a@b.example>"},
        {"MAIL FROM:<a@b.example>", 1, 31, 0, nullptr},
        {"USER ", 0, 31, 1, ""},
        {"USER", 0, 31, 0, nullptr},
        {"RETR  7", 0, 31, 1, "7"},
        {"TOP 1 10", 1, 31, 1, "10"},
        {"TOP 1 10 ", 2, 31, 1, ""},
        {"A\tB C", -1, 31, 1, "A\tB"},
        {"", -1, 31, 1, ""},
        {"LIST 12345", 0, 4, 0, nullptr},   // too long for the buffer
        {"LIST 1234", 0, 4, 1, nullptr},    // fills it exactly at the line's end
        {"LIST 1234 x", 0, 4, 0, nullptr},  // exactly full but not at the end
        {"NOOP", -1, 0, 0, nullptr},
        {"", -1, 0, 1, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("line \"") + row.line + "\" index " + std::to_string(row.index));
        char word[40];
        memset(word, 'Z', sizeof word);
        EXPECT_EQ(LineConnection::GetWord(row.line, word, row.size, row.index), row.want);
        if (row.want == 1 && row.word != nullptr) {
            EXPECT_STREQ(word, row.word);
        }
    }
    char word[8];
    memset(word, 'Z', sizeof word);
    ASSERT_EQ(LineConnection::GetWord("LIST 1234", word, 4, 0), 1);
    EXPECT_EQ(std::string(word, 5), "1234Z") << "a full word carries no terminator";
}

TEST(LineConnectionHideArguments, Table) {
    struct Row {
        const char* line;
        int shownArguments;
        const char* want;
    };
    const Row rows[] = {
        {"PASS secret word", 0, "PASS ****"},
        {" \tpass  secret", 0, "pass ****"},
        {"PASSsecret", 0, "PASS ****"},
        {"PASS", 0, "PASS"},
        {"PASS   ", 0, "PASS"},
        {"APOP bob 0123456789abcdef", 1, "APOP bob ****"},
        {"APOP  bob", 1, "APOP bob"},
        {"APOPbob 0123456789abcdef", 1, "APOP ****"},
        {"AUTH PLAIN AGJvYgBwdw==", 1, "AUTH PLAIN ****"},
        {"AUTHdGVzdA==", 1, "AUTH ****"},
        {"AUTH dGVzdA==", 0, "AUTH ****"},
        {"", 0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(LineConnection::HideArguments(row.line, 4, row.shownArguments), row.want);
    }
}

}  // namespace
