/*
 * Trims the oldest lines before it appends, so the new text is shown whole.
 */
#include "viewer/text_display.h"

#include <algorithm>

void AppendToDisplay(TextDisplay& display, const char* text, size_t length, uint32_t lineLimit) {
    // At least 8, so that limit / 8 is never zero.
    size_t limit = std::max<uint32_t>(lineLimit, 8);
    if (display.LineCount() > limit) {
        display.RemoveLeadingLines(limit / 8);
    }
    display.AppendAtEnd(text, length);
}
