/*
 * Copies the text and masks unprintable bytes one for one, keeping its length.
 */
#include "smtpclient/printable_text.h"

std::string PrintableLine(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 32 || byte > 126) c = '?';
    }
    return out;
}
