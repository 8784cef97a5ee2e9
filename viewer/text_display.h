// TextDisplay: what the viewer needs of the text area that shows received lines, and
// AppendToDisplay, which keeps that area to a bounded number of lines. The window's text
// area implements the interface; tests use a plain in-memory one. Only on the thread that
// owns the display (the window thread).
#pragma once

#include <cstddef>
#include <cstdint>

class TextDisplay {
  public:
    virtual ~TextDisplay() = default;

    // Lines held: every line ended by a line break, plus an unfinished last line when it is
    // not empty (so an empty display, and text that ends with a line break, add no line).
    virtual size_t LineCount() const = 0;
    // Removes the first `count` lines with their line breaks (all of them when fewer).
    virtual void RemoveLeadingLines(size_t count) = 0;
    // Puts the text at the end and scrolls it into view. Line breaks are CR LF, LF or CR.
    virtual void AppendAtEnd(const char* text, size_t length) = 0;
};

// When the display holds more than `lineLimit` lines (raised to 8 when smaller), removes
// its oldest lineLimit / 8 lines first, then appends the text: with the default limit of
// 200, 25 lines go at a time, and the display may hold the limit plus one flush's lines.
void AppendToDisplay(TextDisplay& display, const char* text, size_t length, uint32_t lineLimit);
