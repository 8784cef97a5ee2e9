/*
 * Builds a syslog line from one JSON object in a single forward pass, without making a tree of it.
 * JournalJsonToLine walks the object's key and value pairs through a JsonScanner, keeps the few
 * text values it knows and skips the others. Host and identifier replace their defaults only if
 * IsWord accepts them, since the finished line is split at blanks, brackets and colons. The output
 * string is assigned last, after the closing brace and a message have been found.
 */
#include "viewer/journal_entry.h"

#include <cstdint>
#include <ctime>

namespace {

// A cursor over text it does not own, so the text must outlive the scanner. The position only
// moves forward; after a false from String or SkipValue it may stand in the middle of a value, and
// the caller has to give up.
class JsonScanner {
  public:
    explicit JsonScanner(std::string_view text) : text_(text) {}

    void SkipBlanks() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' ||
                                      text_[at_] == '\r' || text_[at_] == '\n')) {
            ++at_;
        }
    }
    bool Take(char c) {
        SkipBlanks();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    // Like Take, but leaves the character in place, so that the caller can choose how to read the
    // value.
    bool Peek(char c) {
        SkipBlanks();
        return at_ < text_.size() && text_[at_] == c;
    }

    // A string, its escapes decoded (\uXXXX as UTF-8; a lone surrogate as "?").
    bool String(std::string* out) {
        if (!Take('"')) {
            return false;
        }
        out->clear();
        while (at_ < text_.size()) {
            char c = text_[at_++];
            if (c == '"') {
                return true;
            }
            if (c != '\\') {
                out->push_back(c);
                continue;
            }
            if (at_ >= text_.size()) {
                return false;
            }
            char e = text_[at_++];
            switch (e) {
                case 'n':
                    out->push_back('\n');
                    break;
                case 't':
                    out->push_back('\t');
                    break;
                case 'r':
                    out->push_back('\r');
                    break;
                case 'b':
                    out->push_back('\b');
                    break;
                case 'f':
                    out->push_back('\f');
                    break;
                case 'u': {
                    uint32_t code = 0;
                    if (!Hex4(&code)) {
                        return false;
                    }
                    AppendUtf8(code >= 0xD800 && code <= 0xDFFF ? '?' : code, out);
                    break;
                }
                default:
                    out->push_back(e);
                    break;  // '"', '\\', '/'
            }
        }
        return false;
    }

    // Any other value (number, literal, array, object), skipped.
    bool SkipValue() {
        SkipBlanks();
        if (Peek('"')) {
            std::string ignored;
            return String(&ignored);
        }
        int depth = 0;
        while (at_ < text_.size()) {
            char c = text_[at_];
            if (c == '"') {
                std::string ignored;
                if (!String(&ignored)) {
                    return false;
                }
                // String has already moved past the closing quote; falling through to the
                // increment would lose the character after it. Brackets and commas inside the
                // string are never counted this way.
                continue;
            }
            if (c == '[' || c == '{') {
                ++depth;
            } else if (c == ']' || c == '}') {
                // At depth 0 this bracket closes the enclosing object, so it is left for the
                // caller's Take('}'), just as the comma below is left for Take(',').
                if (depth == 0) {
                    return true;
                }
                --depth;
            } else if (c == ',' && depth == 0) {
                return true;
            }
            ++at_;
        }
        return depth == 0;
    }

  private:
    // Adds four digits to *code, which must be 0 on entry: "00e9" gives 14 * 16 + 9 = 233.
    bool Hex4(uint32_t* code) {
        if (at_ + 4 > text_.size()) {
            return false;
        }
        for (int i = 0; i < 4; ++i) {
            char c = text_[at_++];
            int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
            if (digit < 0) {
                return false;
            }
            *code = *code * 16 + static_cast<uint32_t>(digit);
        }
        return true;
    }
    // Three bytes are enough, as four hex digits end at 0xFFFF. For example 0xE9 becomes 0xC3
    // 0xA9.
    static void AppendUtf8(uint32_t code, std::string* out) {
        if (code < 0x80) {
            out->push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out->push_back(static_cast<char>(0xC0 | (code >> 6)));
            out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out->push_back(static_cast<char>(0xE0 | (code >> 12)));
            out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }

    std::string_view text_;
    size_t at_ = 0;
};

// A field value as it may stand in a line: blanks and control bytes would split it.
bool IsWord(const std::string& value) {
    if (value.empty()) {
        return false;
    }
    for (char c : value) {
        // The cast keeps UTF-8 bytes above 0x7F, negative where char is signed, from counting as
        // control bytes.
        if (static_cast<unsigned char>(c) <= ' ' || c == '[' || c == ']' || c == ':') {
            return false;
        }
    }
    return true;
}

}  // namespace

bool JournalJsonToLine(std::string_view json, std::string* line) {
    JsonScanner scan(json);
    if (!scan.Take('{')) {
        return false;
    }
    std::string key;
    std::string value;
    std::string message;
    std::string host = "localhost";
    std::string ident = "journal";
    std::string pid;
    std::string micros;
    bool hasMessage = false;
    if (!scan.Peek('}')) {
        do {
            if (!scan.String(&key) || !scan.Take(':')) {
                return false;
            }
            if (!scan.Peek('"')) {
                if (!scan.SkipValue()) {
                    return false;
                }
                // In a do-while this goes on to the Take(',') condition, so the comma is still
                // consumed. A MESSAGE that is an array ends here and leaves hasMessage false.
                continue;
            }
            if (!scan.String(&value)) {
                return false;
            }
            if (key == "MESSAGE") {
                message = value;
                hasMessage = true;
            } else if (key == "_HOSTNAME" && IsWord(value)) {
                host = value;
            } else if (key == "SYSLOG_IDENTIFIER" && IsWord(value)) {
                // _PID wins in either order: it overwrites a SYSLOG_PID seen earlier, and a later
                // SYSLOG_PID finds pid filled.
                ident = value;
            } else if (key == "_PID" || (key == "SYSLOG_PID" && pid.empty())) {
                pid = value;
            } else if (key == "__REALTIME_TIMESTAMP") {
                micros = value;
            }
        } while (scan.Take(','));
    }
    if (!scan.Take('}') || !hasMessage) {
        return false;
    }
    // The time in the local zone, as journalctl's own short forms show it.
    std::time_t seconds = 0;
    // Dropping the last six digits turns microseconds into seconds: "1700000000123456" gives
    // 1700000000. A missing value, or one of six digits or fewer, leaves 0.
    for (char c : micros.substr(0, micros.size() > 6 ? micros.size() - 6 : 0)) {
        if (c < '0' || c > '9') {
            seconds = 0;
            break;
        }
        seconds = seconds * 10 + (c - '0');
    }
    std::tm local{};
    char stamp[32] = "1970-01-01T00:00:00";
    if (localtime_r(&seconds, &local) != nullptr) {
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    }
    // Ten digits hold any 32-bit number. Any other text leaves out the brackets but keeps the
    // line.
    bool pidIsNumber = !pid.empty() && pid.size() <= 10;
    for (char c : pid) {
        pidIsNumber = pidIsNumber && c >= '0' && c <= '9';
    }
    *line = std::string(stamp) + " " + host + " " + ident + (pidIsNumber ? "[" + pid + "]" : "") +
            ": " + message;
    return true;
}
