// Header sections from outside, as the intake reads them for DMARC and for forged verdicts:
// the input is a message (its header section up to the first empty line). The author reader
// must give lower-case domains without a final dot and a reason exactly when it names a
// fault; the forged-verdict watch must give ranges in order, inside the message, and the
// same ranges whether the message comes in one piece or byte by byte.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "server/smtp/forged_verdicts.h"
#include "server/mailauth/message_author.h"

namespace {

std::vector<platform::CopyRange> Watch(std::string_view message, size_t piece) {
    ForgedVerdictWatch watch;
    watch.Start(100, {"mx.example.net", "Host.Example.Net."});
    for (size_t at = 0; at < message.size(); at += piece)
        watch.Feed(message.data() + at, std::min(piece, message.size() - at));
    return watch.Finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    const std::string_view message(reinterpret_cast<const char*>(data), size);
    const size_t end = message.find("\r\n\r\n");
    const MessageAuthor author =
        ReadMessageAuthor(message.substr(0, end == std::string_view::npos ? size : end));
    if (author.reason.empty() != (author.fault == AuthorFault::None)) std::abort();
    for (const std::string& domain : author.domains) {
        if (domain.empty() || domain.back() == '.') std::abort();
        for (char c : domain)
            if (c >= 'A' && c <= 'Z') std::abort();
    }

    const std::vector<platform::CopyRange> whole = Watch(message, size + 1);
    uint64_t after = 100;
    for (const platform::CopyRange& range : whole) {
        if (range.offset < after || range.length == 0 || range.offset + range.length > 100 + size)
            std::abort();
        after = range.offset + range.length;
    }
    const std::vector<platform::CopyRange> bytewise = Watch(message, 1);
    if (bytewise.size() != whole.size()) std::abort();
    for (size_t i = 0; i < whole.size(); ++i)
        if (bytewise[i].offset != whole[i].offset || bytewise[i].length != whole[i].length)
            std::abort();
    return 0;
}
