// Header sections from outside, as the intake reads them for DMARC and for forged verdicts:
// the input is a message. The header section reader must split it the same whether the
// message comes in one piece or byte by byte, with fields inside the section and the rest
// passed on as the body; the author reader, fed the section as the intake feeds it, must
// give lower-case domains without a final dot and a reason exactly when it names a fault;
// the forged-verdict watch must give ranges in order, inside the message, and the same
// ranges whether the message comes in one piece or byte by byte.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "server/smtp/forged_verdicts.h"
#include "server/mailauth/header_section.h"
#include "server/mailauth/message_author.h"

namespace {

std::vector<platform::CopyRange> Watch(std::string_view message, size_t piece) {
    ForgedVerdictWatch watch;
    watch.Start(100, {"mx.example.net", "Host.Example.Net."});
    for (size_t at = 0; at < message.size(); at += piece)
        watch.Feed(message.data() + at, std::min(piece, message.size() - at));
    return watch.Finish();
}

// A small bound, so that inputs reach it.
constexpr size_t kSectionLimit = 2048;

struct Section {
    HeaderSection header{kSectionLimit};
    std::string body;
};

void ReadSection(std::string_view message, size_t piece, Section& section) {
    for (size_t at = 0; at < message.size(); at += piece)
        section.header.Feed(message.substr(at, std::min(piece, message.size() - at)),
                            [&section](std::string_view body) { section.body.append(body); });
    section.header.EndOfInput();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    const std::string_view message(reinterpret_cast<const char*>(data), size);
    Section whole, bytewise;
    ReadSection(message, size + 1, whole);
    ReadSection(message, 1, bytewise);
    const HeaderSection& header = whole.header;
    if (header.Complete() == header.TooLarge()) std::abort();
    if (bytewise.header.Complete() != header.Complete() ||
        bytewise.header.TooLarge() != header.TooLarge() ||
        bytewise.header.Text() != header.Text() || bytewise.header.Fault() != header.Fault() ||
        bytewise.body != whole.body || bytewise.header.Fields().size() != header.Fields().size())
        std::abort();
    if (header.Complete()) {
        if (header.Text().size() > kSectionLimit) std::abort();
        if (message.substr(0, header.Text().size()) != header.Text()) std::abort();
        if (message.size() < whole.body.size() ||
            message.substr(message.size() - whole.body.size()) != whole.body)
            std::abort();
        for (const HeaderField& field : header.Fields()) {
            if (field.start + field.length > header.Text().size() || field.name.empty())
                std::abort();
            for (char c : field.name)
                if (c >= 'A' && c <= 'Z') std::abort();
        }
    }
    const MessageAuthor author =
        header.TooLarge() ? HeaderTooLargeAuthor(kSectionLimit) : ReadMessageAuthor(header.Text());
    if (author.reason.empty() != (author.fault == AuthorFault::None)) std::abort();
    for (const std::string& domain : author.domains) {
        if (domain.empty() || domain.back() == '.') std::abort();
        for (char c : domain)
            if (c >= 'A' && c <= 'Z') std::abort();
    }

    const std::vector<platform::CopyRange> wholeRanges = Watch(message, size + 1);
    uint64_t after = 100;
    for (const platform::CopyRange& range : wholeRanges) {
        if (range.offset < after || range.length == 0 || range.offset + range.length > 100 + size)
            std::abort();
        after = range.offset + range.length;
    }
    const std::vector<platform::CopyRange> bytewiseRanges = Watch(message, 1);
    if (bytewiseRanges.size() != wholeRanges.size()) std::abort();
    for (size_t i = 0; i < wholeRanges.size(); ++i)
        if (bytewiseRanges[i].offset != wholeRanges[i].offset ||
            bytewiseRanges[i].length != wholeRanges[i].length)
            std::abort();
    return 0;
}
