// Mail addresses as MAIL FROM, RCPT TO and alias files give them, and the domain tests of
// the relay gate. Addresses are plain 8-bit texts; case is folded for A-Z only. Pure
// functions; thread safe.
#pragma once

// standard
#include <cstddef>

// The longest address that the server records (sender, recipient or alias target).
constexpr size_t kMailAddressMax = 256;
// The longest local part (the text before the last "@") of a recipient.
constexpr size_t kLocalPartMax = 64;

// Extracts one address from the argument text of MAIL FROM:, RCPT TO: or an alias line
// into `out` (room for `capacity` bytes, terminator included). Accepts "<addr>" with any
// text around the brackets (ESMTP parameters), "<@a,@b:addr>" (the source route is
// dropped), and a bare "addr"; an address without "@" gets "@" and `defaultDomain`
// appended (null counts as empty). "<>" gives an empty result, which is a success.
// Fails for a missing text or area, a text of only spaces, a lone or reversed bracket,
// a space, control byte, DEL, byte of 128 or above or one of < > ( ) [ ] ; : , " \ in
// the address, and a result longer than kMailAddressMax or than `capacity` - 1.
// On failure `out` holds the empty text (when `capacity` is not 0).
bool ParseMailAddress(char* out, size_t capacity, const char* text, const char* defaultDomain);

// True when `address` is at least as long as `suffix` and ends with it, A-Z folded; an
// empty suffix always matches. Null texts never match.
bool AddressEndsWith(const char* address, const char* suffix);

// The relay gate's domain test: true when `address` ends with `domain` (A-Z folded) and
// the match starts a domain label, that is the character before it is "@" or "." or the
// domain itself begins with one of them. So "example.com" covers bob@example.com and
// bob@mail.example.com but not bob@badexample.com. An empty or null domain covers nothing.
bool AddressInDomain(const char* address, const char* domain);
