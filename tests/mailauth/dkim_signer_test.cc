// The DKIM signer: the signed example of RFC 8463 appendix A reproduced byte for byte, the
// relaxed canonical forms, the choice of signed fields, the From domain, streaming in
// pieces, folding, and the messages that get no signature.
#include "server/mailauth/dkim_signer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/mailauth/dkim_key_table.h"
#include "server/mailauth/dkim_text.h"

#include "mailauth/rfc8463_keys.h"

namespace {

// Tests the signer by running whole messages through it and reading single tags back out of the
// resulting field. Keys are built from PEM texts and passed by pointer, so each test keeps them
// alive as locals while it signs. A shared helper feeds the message in pieces of a chosen size and
// finishes at a fixed time, which makes results repeatable and lets signatures be compared as
// text. The canonical forms, the field choice and the From domain are also tested on their own,
// without a signature.
DkimKey Key(const char* pem, const char* selector, const char* domain = "football.example.com") {
    DkimKey key;
    key.domain = domain;
    key.selector = selector;
    const std::string error = DkimKeyFromPem(pem, key);
    EXPECT_EQ(error, "");
    return key;
}

// The value of tag `name` in a DKIM-Signature field, all white space removed.
std::string Tag(const std::string& field, const std::string& name) {
    // Folding may break a long value such as b= anywhere, so white space goes before the search.
    std::string flat;
    for (char c : field)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') flat += c;
    // The leading semicolon makes the name match in full; without it a search for "h=" would stop
    // inside "bh=". The first tag of the field has no semicolon before it and cannot be read this
    // way.
    const std::string wanted = ";" + name + "=";
    size_t at = flat.find(wanted);
    // A missing tag gives a marker that matches no real value and shows up readably in the failure
    // message.
    if (at == std::string::npos) return "<no " + name + "=>";
    at += wanted.size();
    // For the last tag no semicolon follows, the count becomes huge, and substr cuts it at the end
    // of the text.
    return flat.substr(at, flat.find(';', at) - at);
}

// Gives the signature fields, or an empty string with the reason in error. EndOfInput is not
// called, so Finish has to cope with a message whose header section is still open.
std::string Sign(const std::vector<const DkimKey*>& keys, const std::string& message,
                 std::string& error, DkimSignerOptions options = {}, size_t piece = 0) {
    DkimSigner signer(keys, options);
    // Piece 0 stands for the whole message at once. The added 1 keeps the step above 0 for an
    // empty message.
    if (piece == 0) piece = message.size() + 1;
    for (size_t at = 0; at < message.size(); at += piece)
        signer.Feed(message.data() + at, std::min(piece, message.size() - at));
    return signer.Finish(1700000000, error);
}

const std::string kRfcMessage =
    "From: Joe SixPack <joe@football.example.com>\r\n"
    "To: Suzie Q <suzie@shopping.example.net>\r\n"
    "Subject: Is dinner ready?\r\n"
    "Date: Fri, 11 Jul 2003 21:00:37 -0700 (PDT)\r\n"
    "Message-ID: <20030712040037.46341.5F8J@football.example.com>\r\n"
    "\r\n"
    "Hi.\r\n"
    "\r\n"
    "We lost the game.  Are you hungry yet?\r\n"
    "\r\n"
    "Joe.\r\n";

TEST(DkimSigner, ReproducesTheSignedExampleOfRfc8463) {
    const DkimKey ed = Key(kRfcEd25519Pem, "brisbane");
    const DkimKey rsa = Key(kRfcRsaPem, "test");
    DkimSignerOptions options;
    // from, subject and date are listed twice although the message has each once. The second
    // mention signs the absence of another such field, so adding one later breaks the signature.
    options.fieldsOverride = {"from",       "to",   "subject", "date",
                              "message-id", "from", "subject", "date"};
    // This takes precedence over the time the helper passes to Finish, as the t= check below
    // shows.
    options.time = 1528637909;
    options.identity = "@football.example.com";
    options.queryTag = true;
    // The blanks around the colon are part of the signed h= value, so the expected signatures hold
    // only with this separator.
    options.fieldSeparator = " : ";
    // Both algorithms give the same signature each time for the same key and input, which is what
    // allows a comparison with fixed texts.
    struct Case {
        const DkimKey* key;
        const char* algorithm;
        const char* b;
    } cases[] = {
        {&ed, "ed25519-sha256",
         "/gCrinpcQOoIfuHNQIbq4pgh9kyIK3AQUdt9OdqQehSwhEIug4D11BusFa3bT3FY5OsU7ZbnKELq+eXdp1Q1Dw="
         "="},
        {&rsa, "rsa-sha256",
         "F45dVWDfMbQDGHJFlXUNB2HKfbCeLRyhDXgFpEL8GwpsRe0IeIixNTe3DhCVlUrSjV4BwcVcOF6+"
         "FF3Zo9Rpo1tFOe"
         "S9mPYQTnGdaSGsgeefOsk2JzdA+L10TeYt9BgDfQNZtKdN1WO//KgIqXP7OdEFE4LjFYNcUxZQ4FADY+8="},
    };
    for (const Case& c : cases) {
        // A piece of one byte splits each CR LF pair, and five bytes cut lines at shifting places.
        for (size_t piece : {size_t{0}, size_t{1}, size_t{5}}) {
            std::string error;
            const std::string field = Sign({c.key}, kRfcMessage, error, options, piece);
            ASSERT_EQ(error, "") << c.algorithm;
            EXPECT_EQ(Tag(field, "a"), c.algorithm);
            EXPECT_EQ(Tag(field, "t"), "1528637909");
            // The body hash does not depend on the key, so one value serves both algorithms.
            EXPECT_EQ(Tag(field, "bh"), "2jUSOH9NhtVGCQWNr9BrIAPreKQjO6Sn7XIkfJVOzv8=");
            EXPECT_EQ(Tag(field, "b"), c.b) << c.algorithm << " in pieces of " << piece;
        }
    }
}

TEST(DkimRelaxed, BodyCanonicalForm) {
    // Blanks at a line end vanish and runs inside a line shrink to one space, but only CR LF ends
    // a line. In "a\rb \r\r\n" the space stands before a CR that is content, so it is not trailing
    // and stays. Empty lines vanish only at the end of the body.
    struct Case {
        const char* name;
        std::string body, canonical;
    } cases[] = {
        {"empty body", "", ""},
        {"only empty lines", "\r\n\r\n\r\n", ""},
        {"only blanks", " \t \r\n", ""},
        {"no final line end", "Hi there", "Hi there\r\n"},
        {"no final line end, trailing blanks", "Hi \t ", "Hi\r\n"},
        {"trailing blanks and tabs", "a \t\r\nb\t\r\n", "a\r\nb\r\n"},
        {"inner runs of blanks", "a \t  b\tc\r\n", "a b c\r\n"},
        {"leading blanks kept as one", "   a\r\n\tb\r\n", " a\r\n b\r\n"},
        {"trailing empty lines", "a\r\n\r\n\r\n", "a\r\n"},
        {"trailing blank-only lines", "a\r\n  \r\n\t\r\n", "a\r\n"},
        {"empty lines inside kept", "a\r\n\r\n \r\nb\r\n\r\n", "a\r\n\r\n\r\nb\r\n"},
        {"8-bit bytes untouched", "gr\xc3\xbc\xc3\x9f \xff\x80\r\n",
         "gr\xc3\xbc\xc3\x9f \xff\x80\r\n"},
        {"dot lines untouched", ".\r\n..x\r\n. \r\n", ".\r\n..x\r\n.\r\n"},
        {"lone CR is content", "a\rb \r\r\n", "a\rb \r\r\n"},
        {"lone LF is content", "a\nb\r\n", "a\nb\r\n"},
    };
    for (const Case& c : cases) {
        // The first size takes the body in one piece and stays above 0 for the empty one; the
        // others split line ends and runs of blanks across calls.
        for (size_t piece : {c.body.size() + 1, size_t{1}, size_t{2}}) {
            DkimRelaxedBody body;
            std::string out;
            auto sink = [&out](std::string_view bytes) { out.append(bytes); };
            for (size_t at = 0; at < c.body.size(); at += piece)
                body.Feed(std::string_view(c.body).substr(at, piece), sink);
            // Whether empty lines are trailing is known only at the end, and a last line without a
            // line end still has to get one: "Hi there" gains its CR LF.
            body.Finish(sink);
            EXPECT_EQ(out, c.canonical) << c.name << ", pieces of " << piece;
        }
    }
}

TEST(DkimRelaxed, HeaderCanonicalForm) {
    // The first colon ends the name, so later ones stay in the value. A fold counts as white
    // space: the line break and the blanks around it become one space, or nothing at the end of
    // the value. Each result ends in a single CR LF, whether or not the input had one.
    struct Case {
        const char* field;
        const char* canonical;
    } cases[] = {
        {"Subject: Hello", "subject:Hello\r\n"},
        {"SUBJECT \t:  Hello \t World \t", "subject:Hello World\r\n"},
        {"Subject: a\r\n\tb\r\n   c\r\n", "subject:a b c\r\n"},
        {"To: x:\r\n y", "to:x: y\r\n"},
        {"X-Empty:", "x-empty:\r\n"},
        {"X-Empty:  \r\n \t", "x-empty:\r\n"},
        {"Subject: caf\xc3\xa9", "subject:caf\xc3\xa9\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(DkimRelaxedHeader(c.field, true), c.canonical);
}

// Names match without regard to case, and the order is the signer's own, not that of the message.
// From is listed once more than it occurs, other chosen fields as often as they occur. In the
// second case one From gives from:from, two To fields give to:to, and Received and X-Mailer are
// left out.
TEST(DkimSigner, ChoosesTheFieldsToSign) {
    struct Case {
        std::vector<std::string> names;
        const char* list;
    } cases[] = {
        {{"From", "To", "Subject"}, "from:from:to:subject"},
        {{"Received", "Received", "from", "TO", "to", "X-Mailer", "Date", "Message-ID"},
         "from:from:to:to:date:message-id"},
        {{"List-Unsubscribe-Post", "List-Unsubscribe", "Content-Type", "MIME-Version", "Cc", "From",
          "Reply-To", "In-Reply-To", "References", "Content-Transfer-Encoding"},
         "from:from:cc:in-reply-to:references:mime-version:content-type:content-transfer-"
         "encoding:reply-to:list-unsubscribe:list-unsubscribe-post"},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& name : DkimFieldsToSign(c.names))
            joined += (joined.empty() ? "" : ":") + name;
        EXPECT_EQ(joined, c.list);
    }
}

// A field signed twice is taken bottom-up: the later instance first, so a signature over
// "to:to" breaks when the two are swapped but not when an unsigned field moves.
TEST(DkimSigner, SignsRepeatedFieldsBottomUp) {
    const DkimKey ed = Key(kRfcEd25519Pem, "brisbane");
    const std::string head = "From: a@football.example.com\r\nTo: one@x\r\n";
    std::string error;
    const std::string a = Sign({&ed}, head + "X-A: 1\r\nTo: two@x\r\n\r\nbody\r\n", error);
    const std::string b = Sign({&ed}, head + "To: two@x\r\nX-A: 1\r\n\r\nbody\r\n", error);
    const std::string swapped = Sign(
        {&ed}, "From: a@football.example.com\r\nTo: two@x\r\nTo: one@x\r\n\r\nbody\r\n", error);
    EXPECT_EQ(Tag(a, "h"), "from:from:to:to");
    // The fixed time and the repeatable Ed25519 signature make equal text mean equal signed input.
    // X-A is not in the h= list, so moving it changes nothing.
    EXPECT_EQ(Tag(a, "b"), Tag(b, "b"));
    EXPECT_NE(Tag(a, "b"), Tag(swapped, "b"));
}

TEST(DkimSigner, SignsAlikeWhateverThePieces) {
    const DkimKey ed = Key(kRfcEd25519Pem, "brisbane");
    std::string message =
        "From: Joe <joe@football.example.com>\r\nSubject: pieces\r\n\tfolded\r\n\r\n";
    // The lines carry inner runs and trailing blanks, and empty lines close the body, so piece
    // borders fall in places where the canonical form must remember what came before. The message
    // has 67960 bytes, which is 17 pieces of 4093.
    for (int i = 0; i < 3000; ++i) message += "line " + std::to_string(i) + " \t of text  \r\n";
    message += "\r\n\r\n";
    std::string error;
    const std::string whole = Sign({&ed}, message, error);
    ASSERT_EQ(error, "");
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{4093}})
        EXPECT_EQ(Sign({&ed}, message, error, {}, piece), whole) << piece;
}

TEST(DkimSigner, FoldsTheFieldAndSignsOncePerKey) {
    const DkimKey ed = Key(kRfcEd25519Pem, "brisbane");
    const DkimKey rsa = Key(kRfcRsaPem, "test");
    std::string error;
    const std::string fields =
        Sign({&rsa, &ed},
             "From: a@football.example.com\r\nTo: b@x\r\nCc: c@x\r\nSubject: s\r\nDate: d\r\n"
             "Message-ID: <m@x>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nHi\r\n",
             error);
    ASSERT_EQ(error, "");
    ASSERT_GE(fields.size(), 2u);
    EXPECT_EQ(fields.substr(fields.size() - 2), "\r\n");
    size_t signatures = 0;
    // Steps from line to line. The text ends in CR LF, so each search finds an end and the last
    // step lands on the size.
    for (size_t at = 0; at < fields.size();) {
        const size_t end = fields.find("\r\n", at);
        const std::string line = fields.substr(at, end - at);
        at = end + 2;
        // A line either opens a new signature or continues one, and a continuation starts with a
        // tab.
        if (line.rfind("DKIM-Signature: v=1; a=", 0) == 0) {
            ++signatures;
        } else {
            EXPECT_EQ(line[0], '\t') << line;
        }
        // A tab takes 8 columns but counts as 1 in the size, hence the 7 more: a tab and 70
        // characters have size 71 and fill 78 columns.
        const size_t columns = line.size() + (line[0] == '\t' ? 7 : 0);
        EXPECT_LE(columns, 78u) << line;
    }
    EXPECT_EQ(signatures, 2u);
    EXPECT_EQ(Tag(fields, "t"), "1700000000");
    EXPECT_NE(fields.find("a=rsa-sha256; c=relaxed/relaxed; d=football.example.com;"),
              std::string::npos);
    EXPECT_NE(fields.find("s=brisbane;"), std::string::npos);
    // Neither a body length nor an expiry tag is written. A length tag would leave text appended
    // to the body outside the signature.
    EXPECT_EQ(fields.find("l="), std::string::npos);
    EXPECT_EQ(fields.find("x="), std::string::npos);
}

TEST(DkimSigner, RefusesMessagesItCannotSign) {
    const DkimKey ed = Key(kRfcEd25519Pem, "brisbane");
    // The last two rows go over the header limit with and without an end to the header section, so
    // the limit must hold while the section is still open.
    struct Case {
        std::string message;
        std::vector<const DkimKey*> keys;
        const char* error;
    } cases[] = {
        {"To: b@x\r\nSubject: s\r\n\r\nbody\r\n", {&ed}, "the header section has no From field"},
        {"\r\nbody\r\n", {&ed}, "the header section has no From field"},
        {"From: a@x\r\nTo: b@x\r\nFROM: c@x\r\n\r\nbody\r\n",
         {&ed},
         "the header section has 2 From fields"},
        {"From: a@x\r\nthis line has none\r\n\r\nbody\r\n", {&ed}, "a header line has no colon"},
        {" folded: first\r\nFrom: a@x\r\n\r\n",
         {&ed},
         "the header section starts with a folded line"},
        {"From: a@x\r\n\r\nbody\r\n", {}, "no key to sign with"},
        {"From: a@x\r\nX-Big: " + std::string(kDkimMaxHeaderSection, 'x') + "\r\n\r\nbody\r\n",
         {&ed},
         "the header section is larger than 1048576 bytes"},
        {"From: a@x\r\nX-Big: " + std::string(kDkimMaxHeaderSection, 'x'),
         {&ed},
         "the header section is larger than 1048576 bytes"},
    };
    for (const Case& c : cases) {
        // With pieces of 65536 the limit is crossed late. The last message has 1048594 bytes: 16
        // pieces make exactly 1048576, which is still allowed, and the 18 bytes of the 17th go
        // over it.
        for (size_t piece : {size_t{0}, size_t{65536}}) {
            std::string error;
            // A refusal is an empty result together with a reason; both are checked, since callers
            // tell failure by the empty text.
            EXPECT_EQ(Sign(c.keys, c.message, error, {}, piece), "") << c.error;
            EXPECT_EQ(error, c.error);
        }
    }
}

TEST(DkimSigner, SignsAMessageWithoutBody) {
    const DkimKey ed = Key(kRfcEd25519Pem, "brisbane");
    // Three ways to have no body: the header ends with its last line, with the empty line, or
    // without any line end. In the relaxed form all three hash as no bytes at all, with no CR LF
    // added.
    for (const char* message :
         {"From: a@football.example.com\r\n", "From: a@football.example.com\r\n\r\n",
          "From: a@football.example.com"}) {
        std::string error;
        const std::string field = Sign({&ed}, message, error);
        EXPECT_EQ(error, "") << message;
        // The empty body's hash: SHA-256 of nothing.
        EXPECT_EQ(Tag(field, "bh"), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
    }
}

TEST(DkimSigner, FindsTheFromDomain) {
    // Addresses in a quoted display name or a comment must not be taken for the sender's, and the
    // domain comes back in lower case. The result is empty wherever there is no single answer: two
    // addresses, a group, no domain, no From field or two of them.
    struct Case {
        std::string header;
        const char* domain;
    } cases[] = {
        {"From: joe@Football.Example.COM", "football.example.com"},
        {"From: Joe SixPack <joe@football.example.com>", "football.example.com"},
        {"From: \"Joe <joe@evil.example>\" <joe@good.example>", "good.example"},
        {"From: \"a@b\"@quoted.example (a comment @evil.example)", "quoted.example"},
        {"From: Joe\r\n <joe@folded.example>", "folded.example"},
        {"From: a@one.example, b@two.example", ""},
        {"From: friends: a@one.example;", ""},
        {"From: nobody", ""},
        {"From: <joe@>", ""},
        {"To: x@y", ""},
        {"From: a@one.example\r\nFrom: a@two.example", ""},
    };
    for (const Case& c : cases) {
        // No keys are needed to find the domain, which lets a caller ask for it first and choose
        // the keys by it.
        DkimSigner signer({});
        const std::string message = c.header + "\r\nSubject: x\r\n\r\nbody\r\n";
        // Ten bytes do not complete the header section in any row; the shortest header, "To: x@y",
        // is then just one byte into the Subject line.
        signer.Feed(message.data(), 10);
        EXPECT_EQ(signer.FromDomain(), "") << "before the header section is complete";
        signer.Feed(message.data() + 10, message.size() - 10);
        EXPECT_EQ(signer.FromDomain(), c.domain) << c.header;
        // Without an empty line the signer cannot tell that the header section is over, so the
        // domain appears only after EndOfInput.
        DkimSigner headerOnly({});
        headerOnly.Feed(c.header.data(), c.header.size());
        EXPECT_EQ(headerOnly.FromDomain(), "");
        headerOnly.EndOfInput();
        EXPECT_EQ(headerOnly.FromDomain(), c.domain) << c.header << " without a body";
    }
}

}  // namespace
