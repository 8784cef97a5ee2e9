/*
 * Decides whether a logged-in user may send under an address, follows a message's header as its
 * lines arrive, and builds header fields a message lacks. HeaderWatch gathers the raw From values;
 * JudgeHeaderFrom splits each with ReadFromField and puts the resulting addresses to
 * SenderOwnedBy, which tries the user's name at the server's domains first and the extra sender
 * file last. A From value that was cut short or does not parse counts as Unreadable, not as a
 * shorter list. A HeaderWatch holds the state of one message and needs Reset before the next; the
 * Message-ID counter is shared by the whole process.
 */
#include "server/smtp/submission_rules.h"

// standard
#include <atomic>
#include <cstdint>
#include <cstdio>

// platform
#include "platform/clock.h"

// common
#include "common/key_value_file.h"
#include "common/string_routines.h"

// server
#include "server/support/time_value.h"
#include "server/mailauth/dkim_text.h"

namespace {

// Reads the extra sender file line by line without keeping it: only whether a line of
// `user` lists `address` is remembered.
class SenderAddressScan final : public KeyValueFile {
  public:
    // Keeps the two pointers without copying the texts, so both must outlive the scan;
    // SenderOwnedBy uses it only within its own call.
    SenderAddressScan(const char* user, const char* address) : user_(user), address_(address) {}
    bool Found() const { return found_; }

  protected:
    bool StoreLine(const char* key, const char* value, unsigned /*lineNumber*/) override {
        if (found_ || StrICmp(key, user_) != 0) return true;
        // The addresses are separated by blanks; a "<...>" around one is allowed.
        const char* p = value;
        while (*p != 0) {
            while (*p == ' ' || *p == '\t') ++p;
            const char* start = p;
            while (*p != 0 && *p != ' ' && *p != '\t') ++p;
            size_t length = static_cast<size_t>(p - start);
            if (length >= 2 && start[0] == '<' && start[length - 1] == '>') {
                ++start;
                length -= 2;
            }
            if (length > 0 && length == StrLen(address_) &&
                StrNICmp(start, address_, length) == 0) {
                found_ = true;
                return true;
            }
            // "@domain": every address of that domain (a server that relays for it).
            const char* at = StrRChr(address_, '@');
            if (length > 1 && start[0] == '@' && at != nullptr && at[1] != 0 &&
                length == StrLen(at) && StrNICmp(start, at, length) == 0) {
                found_ = true;
                return true;
            }
        }
        return true;
    }

  private:
    const char* user_;
    const char* address_;
    bool found_ = false;
};

// The colon must follow the name directly, so "To" does not match "Topic:". Testing the length
// first keeps the reads within the bytes seen so far.
bool FieldNamed(const char* line, size_t length, const char* name) {
    const size_t nameLength = StrLen(name);
    return length > nameLength && line[nameLength] == ':' && StrNICmp(line, name, nameLength) == 0;
}

std::atomic<uint32_t> g_messageIdCount{0};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The result is a view into the caller's text and is valid only while that text stays unchanged.
std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

// The address-shaped words (something@something) of text a reader sees beside the address.
void CollectShown(std::string_view text, std::vector<std::string>& shown) {
    auto separates = [](char c) {
        return IsBlank(c) || c == '"' || c == '<' || c == '>' || c == '(' || c == ')' || c == ',' ||
               c == ';' || c == '\'' || c == '[' || c == ']';
    };
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && separates(text[i])) ++i;
        size_t end = i;
        while (end < text.size() && !separates(text[end])) ++end;
        std::string_view word = text.substr(i, end - i);
        while (!word.empty() && (word.back() == '.' || word.back() == ':')) word.remove_suffix(1);
        const size_t at = word.rfind('@');
        if (at != std::string_view::npos && at > 0 && at + 1 < word.size()) {
            shown.emplace_back(word);
        }
        i = end;
    }
}

// A bare address as a From field may hold it: a local part (quoted or not), "@", a domain;
// no blanks outside quotes, no brackets, no route.
bool PlausibleBareAddress(std::string_view address) {
    // The last "@" divides the address, since a quoted local part may hold one too: in
    // "a@b"@example.com, quotes included, the domain is example.com.
    const size_t at = address.rfind('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) return false;
    bool quoted = false;
    for (size_t i = 0; i < address.size(); ++i) {
        const char c = address[i];
        if (quoted) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                quoted = false;
            continue;
        }
        // A quote may open only before the dividing "@"; one in the domain falls through to the
        // refusal below.
        if (c == '"' && i < at) {
            quoted = true;
            continue;
        }
        // The cast matters where char is signed: bytes from 128 up, as in UTF-8 text, would be
        // negative there and fail the test for control characters.
        if (IsBlank(c) || c == '<' || c == '>' || c == ':' || c == ',' || c == ';' || c == '(' ||
            c == ')' || c == '\\' || c == '"' || static_cast<unsigned char>(c) < 32) {
            return false;
        }
    }
    const std::string_view domain = address.substr(at + 1);
    // A quote still open here has swallowed the "@" that was taken as the divider, so there is no
    // real domain.
    return domain.find('@') == std::string_view::npos && !quoted;
}

}  // namespace

// One pass over the value, with a mailbox closed at each comma outside quotes, comments and
// brackets, and at the end. `result` is filled only after the whole value was read, so each early
// return leaves readable false and both lists empty.
FromFieldAddresses ReadFromField(std::string_view value) {
    FromFieldAddresses result;
    std::vector<std::string> mailboxes;
    std::vector<std::string> shown;
    // The mailbox being read: the text outside comments and brackets (quoted strings kept
    // whole), the text between its brackets, and what a reader sees as its name.
    std::string outside;
    std::string angle;
    std::string display;  // quoted strings and comments, without their delimiters
    std::string atoms;    // the plain text outside brackets
    int angles = 0;
    bool afterAngle = false;
    // Closes the mailbox read so far and clears the buffers for the next; false means that its
    // address is not plausible, which makes the whole value unreadable.
    auto endMailbox = [&]() -> bool {
        std::string_view address;
        if (angles == 1) {
            address = Trimmed(angle);
            display += ' ';
            display += atoms;
        } else {
            address = Trimmed(outside);
            if (address.empty()) return true;  // an empty list element: nothing to read
        }
        if (!PlausibleBareAddress(address)) return false;
        // `address` is a view into `angle` or `outside`, so it must be copied before those are
        // cleared.
        mailboxes.emplace_back(address);
        CollectShown(display, shown);
        outside.clear();
        angle.clear();
        display.clear();
        atoms.clear();
        angles = 0;
        afterAngle = false;
        return true;
    };
    bool inAngle = false;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        std::string& into = inAngle ? angle : outside;
        if (c == '"') {
            const size_t start = i;
            for (++i; i < value.size() && value[i] != '"'; ++i) {
                // An escaped character cannot close the string. The skip may carry `i` past the
                // end, which the test below treats as an unclosed quote.
                if (value[i] == '\\') ++i;
            }
            if (i >= value.size()) return result;  // an unclosed quote
            if (afterAngle) return result;
            into.append(value.substr(start, i + 1 - start));
            if (!inAngle) {
                display += ' ';
                display.append(value.substr(start + 1, i - start - 1));
            }
            continue;
        }
        if (c == '(') {
            const size_t start = i;
            const size_t end = DkimCommentEnd(value, i);
            if (end == std::string_view::npos) return result;  // an unclosed comment
            // `end` lies one past the closing parenthesis; `i` stops on it, and the loop's own
            // step moves on.
            i = end - 1;
            display += ' ';
            display.append(value.substr(start + 1, i - start - 1));
            // The blank keeps the texts on both sides of a comment apart: ann(x)@example.com
            // becomes "ann @example.com", which is refused, and not a joined address.
            into += ' ';
            continue;
        }
        if (inAngle) {
            if (c == '>') {
                inAngle = false;
                afterAngle = true;
            } else if (c == '<') {
                return result;
            } else {
                angle += c;
            }
            continue;
        }
        if (c == ',') {
            if (!endMailbox()) return result;
            continue;
        }
        if (c == ':' || c == ';' || c == '>') return result;  // a group, or a stray bracket
        if (c == '<') {
            // The count returns to 0 at each comma, so the limit of one bracket pair holds for
            // each mailbox and not for the whole list.
            if (++angles > 1 || afterAngle) return result;
            inAngle = true;
            continue;
        }
        if (afterAngle) {
            if (!IsBlank(c)) return result;  // text after the address in brackets
            continue;
        }
        outside += c;
        atoms += c;
    }
    // The last mailbox has no comma after it and is closed here. Empty list elements pass
    // endMailbox, so a value of only commas or blanks is caught by the empty list.
    if (inAngle || !endMailbox() || mailboxes.empty()) return result;
    result.readable = true;
    result.mailboxes = std::move(mailboxes);
    result.shown = std::move(shown);
    return result;
}

HeaderFromJudgement JudgeHeaderFrom(const std::vector<std::string>& fromValues, const char* user,
                                    const char* me, const KeyValueTable& acceptedDomains,
                                    const char* senderFile) {
    HeaderFromJudgement judgement;
    if (fromValues.empty()) return judgement;  // NoFrom
    judgement.verdict = HeaderFromVerdict::Owned;
    for (const std::string& value : fromValues) {
        const FromFieldAddresses read = ReadFromField(value);
        if (!read.readable) {
            // Outranks a NotOwned found earlier, which is why the loops below go on after the
            // first foreign address; the address noted for it is dropped.
            judgement.verdict = HeaderFromVerdict::Unreadable;
            judgement.address.clear();
            return judgement;
        }
        for (const std::vector<std::string>* list : {&read.mailboxes, &read.shown}) {
            for (const std::string& address : *list) {
                // Once one address has failed, the others are not looked up: the first one stays
                // in the judgement, and the sender file is not read again for the rest.
                if (judgement.verdict == HeaderFromVerdict::Owned &&
                    !SenderOwnedBy(user, address.c_str(), me, acceptedDomains, senderFile)) {
                    judgement.verdict = HeaderFromVerdict::NotOwned;
                    judgement.address = address;
                }
            }
        }
    }
    return judgement;
}

bool SenderOwnedBy(const char* user, const char* address, const char* me,
                   const KeyValueTable& acceptedDomains, const char* senderFile) {
    if (user == nullptr || address == nullptr || me == nullptr || user[0] == 0) return false;
    if (StrCmp(address, "<>") == 0) return false;
    const char* at = StrRChr(address, '@');
    if (at != nullptr) {
        const char* domain = at + 1;
        const size_t localLength = static_cast<size_t>(at - address);
        if (localLength == StrLen(user) && StrNICmp(address, user, localLength) == 0) {
            if (StrICmp(domain, me) == 0) return true;
            for (const char* accepted = acceptedDomains.First(); accepted != nullptr;
                 accepted = acceptedDomains.Next(accepted)) {
                if (StrICmp(domain, accepted) == 0) return true;
            }
        }
    }
    // Reached also when the name or domain did not match, since the file may list quite different
    // addresses for the user. It is read anew on each such call, so an edit counts at once.
    if (senderFile == nullptr || senderFile[0] == 0) return false;
    SenderAddressScan scan(user, address);
    scan.Load(senderFile);  // a missing file lists nothing
    return scan.Found();
}

void HeaderWatch::Reset() {
    inHeader_ = true;
    hasDate_ = false;
    hasMessageId_ = false;
    hasRecipients_ = false;
    inFrom_ = false;
    fromBytes_ = 0;
    fromValues_.clear();
}

void HeaderWatch::KeepFrom(const char* text, size_t length) {
    if (!inFrom_ || fromValues_.empty()) return;
    // The limit covers the From fields of one message together, as fromBytes_ goes back to 0 only
    // in Reset. The lone "<" stored below is an unclosed bracket to ReadFromField.
    if (fromBytes_ + length > kFromFieldMax) {
        // Cut short: read as unreadable, never as a shorter list.
        fromValues_.back().assign(1, '<');
        // Later pieces of this field are ignored, so nothing can follow the "<" and close it.
        inFrom_ = false;
        return;
    }
    fromBytes_ += length;
    fromValues_.back().append(text, length);
}

void HeaderWatch::Continue(const char* piece, size_t length) {
    if (inHeader_) KeepFrom(piece, length);
}

// Scans from the start of the line on each call, so after Undecided the caller must pass the line
// again from its first byte, with more of it. After InHeader the remaining bytes belong to
// Continue.
HeaderWatch::Verdict HeaderWatch::Judge(const char* start, size_t length, bool lineEnded) {
    if (!inHeader_) return Verdict::Undecided;
    if (length > 0 && (start[0] == ' ' || start[0] == '\t')) {
        KeepFrom(" ", 1);  // a fold is a blank
        KeepFrom(start, length);
        return Verdict::InHeader;
    }
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(start[i]);
        if (c == ':' && i > 0) {
            if (FieldNamed(start, length, "Date")) hasDate_ = true;
            if (FieldNamed(start, length, "Message-ID")) hasMessageId_ = true;
            if (FieldNamed(start, length, "To") || FieldNamed(start, length, "Cc") ||
                FieldNamed(start, length, "Bcc")) {
                hasRecipients_ = true;
            }
            // Set anew at each field, so the next field name also ends the collecting of a From
            // field before it.
            inFrom_ = FieldNamed(start, length, "From");
            if (inFrom_) {
                fromValues_.emplace_back();
                // Keeps only what has arrived behind the colon; for a line still open, Continue
                // appends the rest.
                KeepFrom(start + i + 1, length - i - 1);
            }
            return Verdict::InHeader;
        }
        if (c <= ' ' || c >= 127 || c == ':') {
            inHeader_ = false;
            inFrom_ = false;
            return Verdict::EndsHeader;
        }
    }
    if (lineEnded) {  // empty, or a word without a colon
        inHeader_ = false;
        inFrom_ = false;
        return Verdict::EndsHeader;
    }
    // The start is longer than the names looked for here, so waiting for its colon could change
    // nothing; clearing inFrom_ keeps its remaining bytes out of the From value before it.
    if (length >= kDecideLength) {
        inFrom_ = false;  // a field with a long name: not From
        return Verdict::InHeader;
    }
    return Verdict::Undecided;
}

std::string MissingHeaderFields(bool needDate, bool needMessageId, bool needTo, const char* me) {
    std::string fields;
    if (needDate) {
        TimeValue now;
        fields += "Date: ";
        fields += now.FormatLocal();
        fields += "\r\n";
    }
    if (needMessageId) {
        // Time, process and a count within the process: no two messages of this host share it.
        char unique[80];
        // The longest result is 42 characters (20 + 1 + 10 + 1 + 10 with 32-bit unsigned), well
        // within the buffer. fetch_add returns the count before the addition, so the first message
        // gets 1, and two threads in the same millisecond get different numbers.
        std::snprintf(unique, sizeof unique, "%lld.%u.%u",
                      static_cast<long long>(platform::UnixMilliseconds()),
                      static_cast<unsigned>(platform::CurrentProcessId()),
                      static_cast<unsigned>(g_messageIdCount.fetch_add(1) + 1));
        fields += "Message-ID: <";
        fields += unique;
        fields += "@";
        fields += me != nullptr && me[0] != 0 ? me : "localhost";
        fields += ">\r\n";
    }
    // RFC 5322 3.6.3: a message sent to hidden recipients only names none.
    if (needTo) fields += "To: undisclosed-recipients:;\r\n";
    return fields;
}
