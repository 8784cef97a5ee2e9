// The author of an incoming message as a mail client would show it, for DMARC: every
// domain of every From address that a lenient reader (one that splits lines at a bare CR or
// LF, reads on past a line without a colon, keeps the address of an unbalanced quote, and
// so on) would display, and what about the header section or its From field a strict
// reader could not accept. DMARC evaluates every such domain and the strictest outcome
// wins; the fault decides whether a message is refused outright. Pure; thread safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

enum class AuthorFault {
    None,
    MalformedHeader,  // the header section itself is broken (or too large to read)
    NoFrom,           // no From field
    SeveralFrom,      // more than one From field
    Group,            // a group ("Staff: a@b;") in From
    EncodedWord,      // an address hidden in an encoded word (RFC 2047)
    Unreadable,       // a From field without a clean address (quotes, brackets, junk)
};

struct MessageAuthor {
    // The From domains, lower case, without a final dot, distinct, top to bottom.
    std::vector<std::string> domains;
    AuthorFault fault = AuthorFault::None;
    // The fault in words ("" when none), for the reply, the log and the verdict's comment.
    std::string reason;
};

// Reads the header section `header` (the bytes before the empty line that ends it; lines end
// in CR LF, and may hold a bare CR or LF of their own).
MessageAuthor ReadMessageAuthor(std::string_view header);

// The author of a message whose header section is larger than `limit` bytes: nothing can be
// said of its From fields, and the header counts as malformed.
MessageAuthor HeaderTooLargeAuthor(size_t limit);
