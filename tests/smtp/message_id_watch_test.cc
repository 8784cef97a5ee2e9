// MessageIdWatch: the Message-ID field's value as the lines of a message go by in pieces.
#include "server/smtp/message_id_watch.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Feeds `message` (lines ending in CR LF, as the session's pieces without the CR LF) cut into
// pieces of at most `pieceSize` bytes.
std::string Watch(const std::string& message, size_t pieceSize) {
    MessageIdWatch watch;
    watch.Reset();
    size_t start = 0;
    while (start < message.size()) {
        size_t end = message.find("\r\n", start);
        // The last line may lack its CR LF; start then moves past the end of the message below and
        // the outer loop stops.
        if (end == std::string::npos) end = message.size();
        size_t at = start;
        // The body runs once even for an empty line: that piece of length 0, both first and last
        // of its line, marks the end of the header section.
        do {
            const size_t length = std::min(pieceSize, end - at);
            // The two flags mark the first and last piece of a line. With pieces of 3, "To: x"
            // goes in as "To:" (true, false) and then " x" (false, true).
            watch.Feed(message.data() + at, length, at == start, at + length == end);
            at += length;
        } while (at < end);
        start = end + 2;
    }
    // A folded line may continue a field, so one on the message's last line is known to be
    // complete only when End says that nothing follows.
    watch.End();
    return watch.Value();
}

TEST(MessageIdWatch, FindsTheFieldInTheHeaderSectionOnly) {
    struct Row {
        const char* name;
        std::string message;
        std::string want;
    } rows[] = {
        {"plain", "Subject: x\r\nMessage-ID: <a@b>\r\n\r\nbody\r\n", "<a@b>"},
        {"any letter case, no blank", "message-id:<a@b>\r\n\r\n", "<a@b>"},
        {"folded", "Message-Id:\r\n <long@example.org>\r\nTo: x\r\n\r\n", "<long@example.org>"},
        {"last field, message without body", "To: x\r\nMessage-ID: <end@x>", "<end@x>"},
        {"the first of two counts", "Message-ID: <1@x>\r\nMessage-ID: <2@x>\r\n\r\n", "<1@x>"},
        {"only in the body", "Subject: x\r\n\r\nMessage-ID: <body@x>\r\n", ""},
        {"a longer field name", "Message-IDs: <no@x>\r\n\r\n", ""},
        {"resent field", "Resent-Message-ID: <no@x>\r\n\r\n", ""},
        {"blanks inside are dropped", "Message-ID: <a b@x>\r\n\r\n", "<ab@x>"},
        {"none", "Subject: x\r\n\r\nbody\r\n", ""},
    };
    for (const Row& row : rows) {
        // Pieces of 3 and 1 cut through the field name and the id, so matching has to carry over
        // from one Feed to the next.
        for (size_t pieceSize : {size_t{1000}, size_t{3}, size_t{1}}) {
            SCOPED_TRACE(std::string(row.name) + ", pieces of " + std::to_string(pieceSize));
            EXPECT_EQ(Watch(row.message, pieceSize), row.want);
        }
    }
}

TEST(MessageIdWatch, AnAddedFieldCountsOnlyWithoutTheClientsOwn) {
    MessageIdWatch watch;
    watch.Reset();
    watch.Feed("Subject: x", 10, true, true);
    // The empty line has ended the header section, yet a field added afterwards still counts.
    // AddedFields takes several lines with their CR LF, unlike Feed.
    watch.Feed("", 0, true, true);
    watch.AddedFields("Date: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <made@here>\r\n");
    EXPECT_EQ(watch.Value(), "<made@here>");

    watch.Reset();
    watch.Feed("Message-ID: <own@x>", 19, true, true);
    watch.Feed("", 0, true, true);
    watch.AddedFields("Message-ID: <made@here>\r\n");
    EXPECT_EQ(watch.Value(), "<own@x>");
}

TEST(MessageIdWatch, AHugeFieldIsCutNotGrown) {
    // The value would be 100002 characters with its brackets; what is kept must stop at exactly
    // kValueMax.
    const std::string message = "Message-ID: <" + std::string(100000, 'a') + ">\r\n\r\n";
    EXPECT_EQ(Watch(message, 500).size(), MessageIdWatch::kValueMax);
}

}  // namespace
