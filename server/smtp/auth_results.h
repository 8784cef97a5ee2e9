// The Authentication-Results field (RFC 8601) the server puts on a message it checked at
// intake, and the reading of such fields a message already carries. Pure; thread safe.
//
//   Authentication-Results: mail.example.net;
//       spf=pass (reason) smtp.mailfrom=alice@example.org;
//       dkim=pass header.d=example.org header.s=sel;
//       dmarc=pass (reason) header.from=example.org
//
// Every result stands on a line of its own; a line longer than 78 characters is folded at
// a blank. Texts from outside (reasons, which may come from the DNS, d=, s=, addresses) are
// written so that they cannot end a comment or the field: comments keep printable ASCII
// only with "(", ")" and "\" quoted, values that are no token or address become quoted
// strings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/mailauth/dkim_verifier.h"
#include "server/mailauth/dmarc.h"
#include "server/mailauth/spf_check.h"

struct AuthResultsInput {
    std::string authservId;  // the server's name (ME)
    SpfOutcome spf;          // identity "mailfrom" (smtp.mailfrom) or "helo" (smtp.helo)
    // The SPF identity's text: the MAIL FROM address, or the HELO name.
    std::string spfIdentity;
    std::vector<DkimVerdict> dkim;  // empty: dkim=none
    DmarcVerdict dmarc;
};

// The whole field, name to final CR LF.
std::string FormatAuthenticationResults(const AuthResultsInput& input);

// The authserv-id of an Authentication-Results field's value (the text after the colon,
// folds included): its first word, comments and white space skipped; "" when there is none.
std::string AuthservIdOf(std::string_view value);

// `text` fit to stand inside "( )": printable ASCII, anything else a blank, "(", ")" and
// "\" quoted with "\", runs of blanks one blank, no blank at the ends.
std::string AuthResultsComment(std::string_view text);
