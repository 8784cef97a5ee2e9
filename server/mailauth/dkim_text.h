// Small text routines of the DKIM code: case-blind comparison, base64, and the relaxed
// canonical forms of RFC 6376 section 3.4.
#pragma once

#include <string>
#include <string_view>

// True when `a` and `b` are equal, ASCII letters compared without regard to case.
bool DkimEqualNoCase(std::string_view a, std::string_view b);

// The ASCII lower-case form of `text`.
std::string DkimLower(std::string_view text);

// Base64 with "=" padding, no line breaks.
std::string DkimBase64(std::string_view bytes);

// The relaxed form of one header field, `field` as it stands in the message (name, colon,
// value, folds; with or without its final CR LF): the name in lower case, the value
// unfolded, every run of blanks and tabs one space, none around the colon or at the end;
// followed by CR LF when `withLineEnd`.
std::string DkimRelaxedHeader(std::string_view field, bool withLineEnd);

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
