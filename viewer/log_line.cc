#include "viewer/log_line.h"

#include "common/log_events.h"

#include "viewer/journal_entry.h"
#include "viewer/syslog_line.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool AllDigits(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (!IsDigit(c)) {
            return false;
        }
    }
    return true;
}

int Number(std::string_view digits) {
    int value = 0;
    for (char c : digits) {
        value = value * 10 + (c - '0');
    }
    return value;
}

// "hh:mm:ss" at the start of `text`.
bool IsClock(std::string_view text) {
    return text.size() >= 8 && IsDigit(text[0]) && IsDigit(text[1]) && text[2] == ':' &&
           IsDigit(text[3]) && IsDigit(text[4]) && text[5] == ':' && IsDigit(text[6]) &&
           IsDigit(text[7]);
}

// The forms of a time stamp at the start of a line: the syslog ones, which a host name
// follows, and the program's own ("YYYY-MM-DD hh:mm:ss", as tolvane writes its copy of the
// log to standard error), which the program's name follows directly.
enum class StampForm { None, Syslog, Program };

// Reads the time stamp at the start of `text`: "Mmm dd hh:mm:ss" (day padded with a blank
// or not; a fraction of a second after it is taken too), "YYYY-MM-DDThh:mm:ss" followed by
// anything up to the next blank (fraction and zone), or "YYYY-MM-DD hh:mm:ss". On success
// fills the date and clock fields, removes the stamp and the blank after it from `text`.
StampForm TakeTimeStamp(std::string_view* text, LogLine* out) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::string_view t = *text;
    if (t.size() >= 20 && AllDigits(t.substr(0, 4)) && t[4] == '-' && AllDigits(t.substr(5, 2)) &&
        t[7] == '-' && AllDigits(t.substr(8, 2)) && (t[10] == 'T' || t[10] == ' ') &&
        IsClock(t.substr(11))) {
        const bool program = t[10] == ' ';
        size_t end = program ? 19 : t.find(' ');
        if (end == std::string_view::npos || t[end] != ' ') {
            return StampForm::None;
        }
        out->year = Number(t.substr(0, 4));
        out->month = Number(t.substr(5, 2));
        out->day = Number(t.substr(8, 2));
        out->clock = std::string(t.substr(11, 8));
        out->time = std::string(t.substr(0, end));
        *text = t.substr(end + 1);
        if (out->month < 1 || out->month > 12) {
            return StampForm::None;
        }
        return program ? StampForm::Program : StampForm::Syslog;
    }
    if (t.size() < 16 || t[3] != ' ') {
        return StampForm::None;
    }
    int month = 0;
    for (int i = 0; i < 12; ++i) {
        if (t.substr(0, 3) == kMonths[i]) {
            month = i + 1;
        }
    }
    if (month == 0) {
        return StampForm::None;
    }
    std::string_view day = t.substr(4, 2);
    if (day[0] == ' ') {
        day = day.substr(1);
    }
    if (!AllDigits(day) || t[6] != ' ' || !IsClock(t.substr(7))) {
        return StampForm::None;
    }
    size_t end = 15;
    if (end < t.size() && t[end] == '.') {  // journalctl -o short-precise
        ++end;
        while (end < t.size() && IsDigit(t[end])) {
            ++end;
        }
    }
    if (end >= t.size() || t[end] != ' ') {
        return StampForm::None;
    }
    out->month = month;
    out->day = Number(day);
    out->clock = std::string(t.substr(7, 8));
    out->time = std::string(t.substr(0, end));
    *text = t.substr(end + 1);
    return StampForm::Syslog;
}

// Reads "TAG: " or "TAG[PID]: " at the start of `text` into `out` and removes it.
bool TakeTag(std::string_view* text, LogLine* out) {
    std::string_view rest = *text;
    size_t colon = rest.find(": ");
    size_t blank = rest.find(' ');
    if (colon == 0 || colon == std::string_view::npos || blank < colon) {
        return false;
    }
    std::string_view tag = rest.substr(0, colon);
    size_t bracket = tag.find('[');
    if (bracket != std::string_view::npos) {
        std::string_view pid = tag.substr(bracket + 1);
        if (bracket == 0 || pid.size() < 2 || pid.back() != ']' ||
            !AllDigits(pid.substr(0, pid.size() - 1)) || pid.size() > 12) {
            return false;
        }
        out->pid = Number(pid.substr(0, pid.size() - 1));
        tag = tag.substr(0, bracket);
    }
    out->tag = std::string(tag);
    *text = rest.substr(colon + 2);
    return true;
}

// After the program's own head, tolvane's standard-error copy of a line names its level
// ("info: ") and the tag the line has as a datagram ("MAILD: "); both are taken when there.
void TakeLevelAndTag(std::string_view* text, LogLine* out) {
    static_assert(log_events::kLevelCount == kSeverityCount);
    for (int s = 0; s < kSeverityCount; ++s) {
        std::string_view level = log_events::kLevelNames[s];
        if (text->size() > level.size() + 1 && text->substr(0, level.size()) == level &&
            text->substr(level.size(), 2) == ": ") {
            if (out->severity < 0) {
                out->severity = s;
            }
            text->remove_prefix(level.size() + 2);
            break;
        }
    }
    // The tag, with or without [PID].
    for (const log_events::TagOfProgram& known : log_events::kTagPrograms) {
        const std::string_view tag = known.tag;
        if (text->substr(0, tag.size()) != tag || text->size() <= tag.size()) {
            continue;
        }
        const char next = (*text)[tag.size()];
        LogLine tagged;
        std::string_view rest = *text;
        if ((next == ':' || next == '[') && TakeTag(&rest, &tagged) && tagged.tag == tag) {
            out->tag = tagged.tag;
            if (tagged.pid >= 0) {
                out->pid = tagged.pid;
            }
            *text = rest;
            return;
        }
    }
}

void SplitBody(LogLine* out) {
    std::string_view body = out->body;
    size_t i = 0;
    while (i < body.size()) {
        if (body[i] == ' ') {
            ++i;
            continue;
        }
        if (body[i] == '(') {
            std::string_view note = body.substr(i + 1);
            if (!note.empty() && note.back() == ')') {
                note.remove_suffix(1);
            }
            out->note = std::string(note);
            return;
        }
        size_t end = body.find(' ', i);
        if (end == std::string_view::npos) {
            end = body.size();
        }
        std::string_view word = body.substr(i, end - i);
        size_t equals = word.find('=');
        if (equals != std::string_view::npos && equals > 0) {
            out->keys.push_back(
                {std::string(word.substr(0, equals)), std::string(word.substr(equals + 1))});
        } else if (out->event.empty() && out->keys.empty()) {
            out->event = std::string(word);
        }
        i = end;
    }
}

}  // namespace

const std::string* LogLine::Get(std::string_view key) const {
    for (const LogKey& k : keys) {
        if (k.key == key) {
            return &k.value;
        }
    }
    return nullptr;
}

std::string LogLine::Address(std::string_view key) const {
    const std::string* value = Get(key);
    return value == nullptr ? std::string() : BareAddress(*value);
}

std::string UnescapeValue(std::string_view value) {
    auto hex = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                      : -1;
    };
    std::string plain;
    plain.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 3 < value.size() && value[i + 1] == 'x' &&
            hex(value[i + 2]) >= 0 && hex(value[i + 3]) >= 0) {
            plain.push_back(static_cast<char>(hex(value[i + 2]) * 16 + hex(value[i + 3])));
            i += 3;
        } else {
            plain.push_back(value[i]);
        }
    }
    return plain;
}

std::string BareAddress(std::string_view value) {
    std::string address = UnescapeValue(value);
    if (address.size() >= 2 && address.front() == '<' && address.back() == '>') {
        address = address.substr(1, address.size() - 2);
    }
    return address;
}

bool IsConversationId(std::string_view text) {
    if (text.size() != 9 || (text[0] != 'S' && text[0] != 'P')) {
        return false;
    }
    for (char c : text.substr(1)) {
        if (!IsDigit(c) && !(c >= 'A' && c <= 'F')) {
            return false;
        }
    }
    return true;
}

bool IsMessageId(std::string_view text) {
    if (text.size() != 28 || text[8] != '-' || text[17] != '-' || text[24] != '-') {
        return false;
    }
    for (char c : text.substr(0, 8)) {
        if (!IsDigit(c) && !(c >= 'a' && c <= 'f')) {
            return false;
        }
    }
    return AllDigits(text.substr(9, 8)) && AllDigits(text.substr(18, 6)) &&
           AllDigits(text.substr(25, 3));
}

std::string ProgramOfTag(std::string_view tag) {
    for (const log_events::TagOfProgram& known : log_events::kTagPrograms) {
        if (tag == known.tag) {
            return known.program;
        }
    }
    return std::string(tag);
}

int SeverityOfLabel(std::string_view text) {
    if (text.size() < 4 || text[3] != ':') {
        return -1;
    }
    for (int s = 0; s < kSeverityCount; ++s) {
        if (text.substr(0, 4) == SeverityLabel(s)) {
            return s;
        }
    }
    return -1;
}

bool ParseLogLine(std::string_view line, LogLine* out) {
    *out = LogLine();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    out->raw = std::string(line);
    // journalctl -o json: the entry's fields make the line that is read.
    std::string fromJournal;
    if (!line.empty() && line[0] == '{' && JournalJsonToLine(line, &fromJournal)) {
        std::string raw = std::move(out->raw);
        const bool parsed = ParseLogLine(fromJournal, out);
        out->raw = std::move(raw);
        return parsed;
    }
    std::string_view rest = line;
    out->severity = SeverityOfLabel(rest);
    if (out->severity >= 0) {
        rest.remove_prefix(4);
    }
    int severity = -1;
    if (ParsePrioritySeverity(rest.data(), rest.size(), &severity)) {
        out->severity = severity;
        rest.remove_prefix(rest.find('>') + 1);
    }
    LogLine head = *out;
    const StampForm form = TakeTimeStamp(&rest, &head);
    if (form == StampForm::None) {
        return false;
    }
    if (form == StampForm::Syslog) {
        // HOST, then TAG with an optional [PID], then ": ".
        size_t hostEnd = rest.find(' ');
        if (hostEnd == 0 || hostEnd == std::string_view::npos) {
            return false;
        }
        head.host = std::string(rest.substr(0, hostEnd));
        rest.remove_prefix(hostEnd + 1);
    }
    if (!TakeTag(&rest, &head)) {
        return false;
    }
    // The journal prints what tolvane wrote to standard error after a syslog head of its
    // own ("2026-12-16T14:02:11+0100 mx tolvane[1234]: 2026-12-16 14:02:11 tolvane[1234]:
    // info: MAILD: ..."): the inner head is taken too, and the journal's time kept.
    bool copy = form == StampForm::Program;
    if (!copy) {
        LogLine inner;
        std::string_view innerRest = rest;
        if (TakeTimeStamp(&innerRest, &inner) == StampForm::Program &&
            TakeTag(&innerRest, &inner)) {
            rest = innerRest;
            copy = true;
            if (head.pid < 0) {
                head.pid = inner.pid;
            }
        }
    }
    if (copy) {
        TakeLevelAndTag(&rest, &head);
    }
    // "#SEQ " (at most 19 digits, so that it fits 64 bits).
    if (!rest.empty() && rest[0] == '#') {
        size_t end = rest.find(' ');
        std::string_view digits = rest.substr(1, end == std::string_view::npos ? end : end - 1);
        if (AllDigits(digits) && digits.size() <= 19) {
            uint64_t seq = 0;
            for (char c : digits) {
                seq = seq * 10 + static_cast<uint64_t>(c - '0');
            }
            head.seq = seq;
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
    }
    head.text = std::string(rest);
    size_t idEnd = rest.find(": ");
    if (idEnd != std::string_view::npos &&
        (IsConversationId(rest.substr(0, idEnd)) || IsMessageId(rest.substr(0, idEnd)))) {
        head.id = std::string(rest.substr(0, idEnd));
        rest.remove_prefix(idEnd + 2);
    }
    head.body = std::string(rest);
    head.parsed = true;
    *out = std::move(head);
    SplitBody(out);
    return true;
}
