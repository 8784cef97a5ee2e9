#include "server/smtp/forged_verdicts.h"

#include "common/ascii_case.h"

#include "server/smtp/auth_results.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// `start` (a field's start up to its first colon) names an Authentication-Results field.
bool NamesVerdict(std::string_view start) {
    std::string_view name = start.substr(0, start.find(':'));
    while (!name.empty() && IsBlank(name.back())) name.remove_suffix(1);
    return EqualNoCase(name, "authentication-results");
}

}  // namespace

std::string NormalAuthservId(std::string_view id) {
    while (!id.empty() && (IsBlank(id.front()) || id.front() == '\r' || id.front() == '\n'))
        id.remove_prefix(1);
    while (!id.empty() &&
           (IsBlank(id.back()) || id.back() == '\r' || id.back() == '\n' || id.back() == '.'))
        id.remove_suffix(1);
    return LowerAscii(id);
}

void ForgedVerdictWatch::Start(uint64_t offset, const std::vector<std::string>& names) {
    names_.clear();
    for (const std::string& name : names) {
        std::string normal = NormalAuthservId(name);
        if (!normal.empty()) names_.push_back(std::move(normal));
    }
    ranges_.clear();
    position_ = offset;
    inHeader_ = true;
    atLineStart_ = true;
    pendingCr_ = crStartsLine_ = afterBreak_ = false;
    haveField_ = fieldForged_ = collecting_ = false;
    fieldStart_ = offset;
    prefix_.clear();
}

void ForgedVerdictWatch::Feed(const char* data, size_t length) {
    for (size_t i = 0; i < length && inHeader_;) {
        if (!collecting_ && !pendingCr_ && !atLineStart_ && !afterBreak_) {
            // Inside a field already judged: only a line break can change anything.
            size_t next = i;
            while (next < length && data[next] != '\r' && data[next] != '\n') ++next;
            position_ += next - i;
            i = next;
            if (i == length) break;
        }
        Byte(data[i]);
        ++position_;
        ++i;
    }
}

const std::vector<platform::CopyRange>& ForgedVerdictWatch::Finish() {
    if (inHeader_) {
        EndLogicalField();
        EndStoredField(position_);
        inHeader_ = false;
    }
    return ranges_;
}

void ForgedVerdictWatch::Byte(char c) {
    const uint64_t at = position_;
    if (pendingCr_) {
        pendingCr_ = false;
        if (c == '\n') {
            if (crStartsLine_) {  // an empty line: the header section ends before it
                EndLogicalField();
                EndStoredField(at - 1);
                inHeader_ = false;
                return;
            }
            atLineStart_ = true;
            afterBreak_ = false;
            return;
        }
        if (crStartsLine_) {  // a stored line that starts with a bare CR: a field of its own
            EndLogicalField();
            EndStoredField(at - 1);
            OpenStoredField(at - 1);
        }
        afterBreak_ = true;  // the CR was a bare one
    }
    if (c == '\r') {
        pendingCr_ = true;
        crStartsLine_ = atLineStart_;
        atLineStart_ = false;
        return;
    }
    if (atLineStart_) {
        atLineStart_ = false;
        if (IsBlank(c)) {
            if (!haveField_) OpenStoredField(at);  // the section starts with a folded line
        } else {
            EndLogicalField();
            EndStoredField(at);
            OpenStoredField(at);
            BeginLogicalField();
        }
    } else if (afterBreak_) {
        afterBreak_ = false;
        if (!IsBlank(c) && c != '\n') {
            EndLogicalField();
            BeginLogicalField();
        }
    }
    if (c == '\n') {  // a bare LF (CR LF was taken above)
        afterBreak_ = true;
        return;
    }
    if (collecting_) {
        prefix_ += c;
        if (c == ':' && !NamesVerdict(prefix_)) {
            collecting_ = false;  // another field: nothing more to learn from it
        } else if (prefix_.size() >= kIdWindow) {
            Decide(true);
        }
    }
}

void ForgedVerdictWatch::OpenStoredField(uint64_t start) {
    haveField_ = true;
    fieldStart_ = start;
    fieldForged_ = false;
}

void ForgedVerdictWatch::BeginLogicalField() {
    collecting_ = true;
    prefix_.clear();
}

void ForgedVerdictWatch::EndLogicalField() {
    if (collecting_) Decide(false);
}

void ForgedVerdictWatch::Decide(bool truncated) {
    collecting_ = false;
    const std::string_view text(prefix_);
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || !NamesVerdict(text.substr(0, colon + 1))) return;
    const std::string_view value = text.substr(colon + 1);
    const std::string id = AuthservIdOf(value);
    // Cut off by the window: an id that runs to its end might go on past it.
    bool forged = truncated && (id.empty() || value.ends_with(id));
    const std::string normal = NormalAuthservId(id);
    for (const std::string& name_ : names_) forged = forged || normal == name_;
    if (forged) fieldForged_ = true;
}

void ForgedVerdictWatch::EndStoredField(uint64_t end) {
    if (!haveField_) return;
    haveField_ = false;
    if (!fieldForged_ || end <= fieldStart_) return;
    if (!ranges_.empty() && ranges_.back().offset + ranges_.back().length == fieldStart_) {
        ranges_.back().length += end - fieldStart_;
    } else {
        ranges_.push_back(platform::CopyRange{fieldStart_, end - fieldStart_});
    }
}
