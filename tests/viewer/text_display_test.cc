/*
 * Checks how AppendToDisplay trims old lines before it adds new text, using a display that is just
 * a string. The function sees the TextDisplay interface alone, so no window is needed.
 */
#include "viewer/text_display.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// A display that holds its text as a string, counting lines the way the interface says.
class StringDisplay : public TextDisplay {
  public:
    size_t LineCount() const override {
        size_t lines = 0;
        for (char c : text) {
            lines += c == '\n';
        }
        // Text after the last line end counts as one more line.
        return lines + (!text.empty() && text.back() != '\n');
    }
    void RemoveLeadingLines(size_t count) override {
        size_t at = 0;
        // With fewer lines than count, at becomes npos and the erase empties the text.
        for (size_t i = 0; i < count && at != std::string::npos; ++i) {
            at = text.find('\n', at);
            at = at == std::string::npos ? at : at + 1;
        }
        text.erase(0, at);
    }
    void AppendAtEnd(const char* bytes, size_t length) override { text.append(bytes, length); }

    std::string text;
};

std::string Lines(int first, int last) {
    std::string text;
    for (int i = first; i <= last; ++i) {
        text += "line " + std::to_string(i) + "\r\n";
    }
    return text;
}

TEST(AppendToDisplay, TrimsOldestEighthBeforeAppending) {
    struct Row {
        const char* name;
        uint32_t limit;
        int linesHeld;
        int firstLeft;  // the oldest line left after one more flush
    };
    const Row rows[] = {
        {"at the limit nothing goes", 200, 200, 1},
        {"one above the limit removes 25", 200, 201, 26},
        {"limit 0 acts as 8: one line goes", 0, 9, 2},
        {"limit 7 acts as 8", 7, 9, 2},
        {"limit 8 with 8 lines keeps them", 8, 8, 1},
        {"limit 100 removes 12", 100, 150, 13},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StringDisplay display;
        display.text = Lines(1, row.linesHeld);
        // Numbers from 1000 keep the new lines distinct from those held.
        const std::string flush = Lines(1000, 1002);
        AppendToDisplay(display, flush.data(), flush.size(), row.limit);
        EXPECT_EQ(display.text, Lines(row.firstLeft, row.linesHeld) + flush);
    }
}

TEST(AppendToDisplay, EmptyDisplayTakesTheText) {
    StringDisplay display;
    // 15 is the byte count of the literal, "\r\n" included.
    AppendToDisplay(display, "Listen at 514\r\n", 15, 200);
    EXPECT_EQ(display.text, "Listen at 514\r\n");
}

}  // namespace
