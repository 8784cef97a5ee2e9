/*
 * Writes the results of the SPF, DKIM and DMARC checks as one header field, and reads the server
 * name out of such a field. FormatAuthenticationResults builds one string per result, with outside
 * text passed through Value or AuthResultsComment, and AppendFolded then breaks the strings into
 * lines. Quoting has to come before folding, because the quotation marks tell the folder which
 * blanks to leave alone. AuthservIdOf goes the other way, using SkipCfws to get past leading
 * comments.
 */
#include "server/smtp/auth_results.h"

#include <cstddef>

namespace {

constexpr size_t kLineWidth = 78;

// Bytes from 0x80 up fail whether char is signed (negative, so below the blank) or unsigned (above
// 0x7F). The blank fails too, so callers that allow it test for it themselves.
bool Printable(char c) { return c > ' ' && c < 0x7F; }

// RFC 2045's token: printable ASCII but for the specials.
bool TokenChar(char c) {
    if (!Printable(c)) return false;
    for (const char* p = "()<>@,;:\\\"/[]?="; *p != '\0'; ++p) {
        if (c == *p) return false;
    }
    return true;
}

// atext of RFC 5322 and ".": the characters of a dot-atom local part or a domain.
bool AddressChar(char c) {
    if (!Printable(c)) return false;
    // Unlike TokenChar, this lets "/", "?" and "=" through, which an address may hold unquoted.
    for (const char* p = "()<>@,;:\\\"[]"; *p != '\0'; ++p) {
        if (c == *p) return false;
    }
    return true;
}

// A value of a property or the authserv-id (RFC 8601 2.2): a token, a plain address, or
// else a quoted string.
std::string Value(std::string_view text) {
    bool token = !text.empty();
    size_t at = 0;
    for (char c : text) {
        token = token && TokenChar(c);
        at += c == '@';
    }
    if (token) return std::string(text);
    // Exactly one "@" also means the text is not empty, so front() and back() may be read.
    bool address = at == 1 && text.front() != '@' && text.back() != '@';
    for (char c : text) address = address && (c == '@' || AddressChar(c));
    if (address) return std::string(text);
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        // CR and LF become "?" as well, so a value cannot start a new header line.
        quoted += (Printable(c) || c == ' ') ? c : '?';
    }
    return quoted + "\"";
}

std::string WithComment(std::string_view text) {
    const std::string comment = AuthResultsComment(text);
    return comment.empty() ? "" : " (" + comment + ")";
}

// Appends one result line (after a tab), folded at blanks outside quoted strings.
void AppendFolded(std::string& out, const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ' && !quoted) {
            words.push_back(word);
            word.clear();
            continue;
        }
        if (c == '"' && (i == 0 || line[i - 1] != '\\')) quoted = !quoted;
        word += c;
    }
    words.push_back(word);
    size_t column = 8;  // the tab
    out += "\r\n\t";
    bool first = true;
    for (const std::string& w : words) {
        // The joining blank counts: at column 40 a word of 37 characters still fits (40 + 1 + 37 =
        // 78), while one of 38 moves to the next line. A word too long for a whole line is left
        // unbroken on its own.
        if (!first && column + 1 + w.size() > kLineWidth) {
            out += "\r\n\t";
            column = 8;
            first = true;
        }
        if (!first) {
            out += ' ';
            ++column;
        }
        out += w;
        column += w.size();
        first = false;
    }
}

// Skips white space, folds and (nested) comments from `i` on.
size_t SkipCfws(std::string_view text, size_t i) {
    int depth = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (depth > 0 && c == '\\') {
            // A backslash at the very end takes the index past the text, so callers must compare
            // the result with the size before reading there.
            i += 2;
            continue;
        }
        if (c == '(') {
            ++depth;
        } else if (c == ')' && depth > 0) {
            --depth;
        } else if (depth == 0 && c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            break;
        }
        ++i;
    }
    return i;
}

}  // namespace

std::string AuthResultsComment(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (!Printable(c)) {
            // A run of unprintable characters gives one blank, and none at the start: a CR LF and
            // a tab between two words come out as a single blank.
            if (!out.empty() && out.back() != ' ') out += ' ';
            continue;
        }
        if (c == '(' || c == ')' || c == '\\') out += '\\';
        out += c;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

std::string FormatAuthenticationResults(const AuthResultsInput& input) {
    std::string field = "Authentication-Results: " + Value(input.authservId) + ";";
    std::vector<std::string> lines;

    const bool helo = input.spf.identity == "helo";
    lines.push_back(std::string("spf=") + SpfResultName(input.spf.result) +
                    WithComment(input.spf.reason) + (helo ? " smtp.helo=" : " smtp.mailfrom=") +
                    Value(input.spfIdentity));

    if (input.dkim.empty()) lines.push_back("dkim=none (no signature)");
    for (const DkimVerdict& verdict : input.dkim) {
        std::string line =
            std::string("dkim=") + DkimResultName(verdict.result) + WithComment(verdict.reason);
        if (verdict.testing) line += " (the domain is testing DKIM)";
        if (!verdict.domain.empty()) line += " header.d=" + Value(verdict.domain);
        if (!verdict.selector.empty()) line += " header.s=" + Value(verdict.selector);
        lines.push_back(line);
    }

    std::string dmarc = std::string("dmarc=") + DmarcResultName(input.dmarc.result) +
                        WithComment(input.dmarc.reason);
    if (!input.dmarc.domain.empty()) dmarc += " header.from=" + Value(input.dmarc.domain);
    lines.push_back(dmarc);

    for (size_t i = 0; i < lines.size(); ++i) {
        // The semicolon joins the line before folding, so it counts towards the width.
        AppendFolded(field, lines[i] + (i + 1 < lines.size() ? ";" : ""));
    }
    return field + "\r\n";
}

std::string AuthservIdOf(std::string_view value) {
    size_t i = SkipCfws(value, 0);
    std::string id;
    if (i < value.size() && value[i] == '"') {
        for (++i; i < value.size() && value[i] != '"'; ++i) {
            // The backslash of a quoted pair is dropped and the character after it is taken as it
            // is, even a quotation mark, which then does not end the string.
            if (value[i] == '\\' && i + 1 < value.size()) ++i;
            id += value[i];
        }
        return id;
    }
    for (; i < value.size(); ++i) {
        const char c = value[i];
        if (c == ';' || c == '(' || c == ' ' || c == '\t' || c == '\r' || c == '\n') break;
        id += c;
    }
    return id;
}
