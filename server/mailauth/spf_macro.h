// The pieces of SPF below the evaluator: client addresses and CIDR matches, and macro
// strings (RFC 7208 7): their syntax, and their expansion with transformers and delimiters.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct SpfAddress {
    bool v6 = false;
    unsigned char bytes[16] = {};  // IPv4 in the first 4

    // IPv4 or IPv6 text; an IPv4-mapped IPv6 address ("::ffff:1.2.3.4") counts as IPv4.
    static bool Parse(const std::string& text, SpfAddress& out);
    // `raw`: 4 or 16 bytes as in a DNS answer.
    static SpfAddress FromBytes(const std::string& raw);

    // Whether this address lies in `network`/`prefix` of the same family.
    bool InNetwork(const SpfAddress& network, unsigned prefix) const;
    std::string Text() const;         // 192.0.2.1, 2001:db8::1 (%{c})
    std::string DottedForm() const;   // 192.0.2.1, 2.0.0.1.0.D.B.8... nibbles (%{i})
    std::string ReverseName() const;  // 1.2.0.192.in-addr.arpa, ... .ip6.arpa
};

// One piece of a macro string: literal text or a %{...} expansion.
struct SpfMacroPiece {
    bool literal = true;
    std::string text;     // literal
    char letter = 0;      // lower case
    bool escape = false;  // upper-case letter: URL-escape the result
    unsigned digits = 0;  // 0: all parts
    bool reverse = false;
    std::string delimiters;  // "" means "."
};

enum class SpfMacroKind {
    // A domain name with macros: letters s l o d i p h v; it ends in a macro or a top label.
    Domain,
    Text,         // a modifier's macro-string: same letters, no ending rule
    Explanation,  // explain-string: also c r t, and spaces
};

// Splits `text` into pieces; false (with `error`) on a syntax error of the kind.
bool ParseSpfMacroString(const std::string& text, SpfMacroKind kind,
                         std::vector<SpfMacroPiece>& pieces, std::string& error);

// Expands `pieces`; `value` gives each letter's value (lower-case letter) and may fail
// (e.g. the time limit of %{p}); false then.
bool ExpandSpfMacro(const std::vector<SpfMacroPiece>& pieces,
                    const std::function<bool(char, std::string&)>& value, std::string& out);
