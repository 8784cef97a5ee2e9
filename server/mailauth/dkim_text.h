// Small text routines of the DKIM code: tag lists, address domains, and the relaxed
// canonical forms of RFC 6376 section 3.4.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// `text` without blanks, tabs, CR and LF.
std::string DkimWithoutSpace(std::string_view text);

// `text` without blanks, tabs, CR and LF at either end.
std::string_view DkimTrimmed(std::string_view text);

// One tag of a tag list (RFC 6376 3.2): the name, and the value without the white space at
// its ends; `valueStart`/`valueEnd` give the place after the "=" up to the next ";" (or the
// end) in the parsed text, white space included.
struct DkimTag {
    std::string name;
    std::string value;
    size_t valueStart = 0, valueEnd = 0;
};

// Parses "name=value; name=value" (a final ";" allowed). "" or the fault in words:
// "a tag has no name", "tag x= has no \"=\"", "tag x= has a bad value", "tag x= appears
// twice". Names are kept as written (they compare case-sensitively).
std::string DkimParseTags(std::string_view text, std::vector<DkimTag>& tags);

// The tag named `name` in `tags`, or null.
const DkimTag* DkimFindTag(const std::vector<DkimTag>& tags, std::string_view name);

// The index just past the comment in an address field's value that opens at `open`
// (value[open] is "("), nested comments and quoted pairs included; npos when the comment
// is not closed.
size_t DkimCommentEnd(std::string_view value, size_t open);

// The domain of the one address of an address field's value (From): lower case; "" when
// the value does not hold exactly one address with a domain, or holds a group.
std::string DkimAddressDomain(std::string_view value);

// The relaxed form of one header field, `field` as it stands in the message (name, colon,
// value, folds; with or without its final CR LF): the name in lower case, the value
// unfolded, every run of blanks and tabs one space, none around the colon or at the end;
// followed by CR LF when `withLineEnd`.
std::string DkimRelaxedHeader(std::string_view field, bool withLineEnd);

// Simple body canonicalisation fed in pieces (RFC 6376 3.4.3): the body as it is, but the
// empty lines at its end dropped and one CR LF ending it (an empty body is one CR LF).
class DkimSimpleBody {
  public:
    template <typename Sink>
    void Feed(std::string_view data, Sink&& sink);
    template <typename Sink>
    void Finish(Sink&& sink);

  private:
    template <typename Sink>
    void Release(Sink& sink) {
        for (; heldLineEnds_ > 0; --heldLineEnds_) sink(std::string_view("\r\n"));
    }
    bool pendingCr_ = false;
    size_t heldLineEnds_ = 0;  // CR LFs since the last other byte
};

template <typename Sink>
void DkimSimpleBody::Feed(std::string_view data, Sink&& sink) {
    size_t at = 0;
    while (at < data.size()) {
        if (pendingCr_) {
            pendingCr_ = false;
            if (data[at] == '\n') {
                ++heldLineEnds_;
                ++at;
                continue;
            }
            Release(sink);
            sink(std::string_view("\r"));
        }
        if (data[at] == '\r') {
            pendingCr_ = true;
            ++at;
            continue;
        }
        size_t end = data.find('\r', at);
        if (end == std::string_view::npos) end = data.size();
        Release(sink);
        sink(data.substr(at, end - at));
        at = end;
    }
}

template <typename Sink>
void DkimSimpleBody::Finish(Sink&& sink) {
    if (pendingCr_) {
        pendingCr_ = false;
        Release(sink);
        sink(std::string_view("\r"));
    }
    heldLineEnds_ = 0;
    sink(std::string_view("\r\n"));
}

// Relaxed body canonicalisation fed in pieces: blanks and tabs at line ends dropped, runs
// of them inside a line made one space, empty lines at the end dropped, a last line without
// its CR LF given one; an empty body stays empty. The canonical bytes go to `sink`.
class DkimRelaxedBody {
  public:
    template <typename Sink>
    void Feed(std::string_view data, Sink&& sink);
    // After the last piece.
    template <typename Sink>
    void Finish(Sink&& sink);

  private:
    // A run of bytes that are neither CR nor blanks, or a lone CR.
    template <typename Sink>
    void Content(std::string_view run, Sink& sink);

    bool pendingCr_ = false;     // a CR whose LF may follow in the next byte
    bool pendingBlank_ = false;  // blanks or tabs seen since the last content byte
    bool lineHasContent_ = false;
    size_t emptyLines_ = 0;  // empty lines held back until content follows them
};

template <typename Sink>
void DkimRelaxedBody::Content(std::string_view run, Sink& sink) {
    for (; emptyLines_ > 0; --emptyLines_) sink(std::string_view("\r\n"));
    if (pendingBlank_) {
        sink(std::string_view(" "));
        pendingBlank_ = false;
    }
    sink(run);
    lineHasContent_ = true;
}

// Whole runs go to `sink` at once: the bytes up to the next CR or blank, and on through
// single spaces between such bytes, which the canonical form keeps as they are.
template <typename Sink>
void DkimRelaxedBody::Feed(std::string_view data, Sink&& sink) {
    auto special = [](char c) { return c == '\r' || c == ' ' || c == '\t'; };
    const char* p = data.data();
    const char* const end = p + data.size();
    while (p < end) {
        if (pendingCr_) {
            pendingCr_ = false;
            if (*p == '\n') {
                ++p;
                pendingBlank_ = false;
                if (lineHasContent_) {
                    sink(std::string_view("\r\n"));
                    lineHasContent_ = false;
                } else {
                    ++emptyLines_;
                }
                continue;
            }
            Content(std::string_view("\r"), sink);  // a lone CR is part of the line
        }
        const char c = *p;
        if (c == '\r') {
            pendingCr_ = true;
            ++p;
        } else if (c == ' ' || c == '\t') {
            pendingBlank_ = true;
            ++p;
        } else {
            const char* q = p + 1;
            for (;;) {
                while (q < end && !special(*q)) ++q;
                if (q + 1 < end && *q == ' ' && !special(q[1])) {
                    q += 2;
                    continue;
                }
                break;
            }
            Content(std::string_view(p, static_cast<size_t>(q - p)), sink);
            p = q;
        }
    }
}

template <typename Sink>
void DkimRelaxedBody::Finish(Sink&& sink) {
    if (pendingCr_) {
        pendingCr_ = false;
        Content(std::string_view("\r"), sink);
    }
    if (lineHasContent_) {
        sink(std::string_view("\r\n"));
        lineHasContent_ = false;
    }
    pendingBlank_ = false;
    emptyLines_ = 0;
}
