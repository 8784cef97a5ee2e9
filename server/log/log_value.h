// The values of the key=value event lines ("to=<bob@example.org> status=delivered"). A value
// never holds a blank, "=", "<", ">", a quote or a backslash of its own, so a reader splits
// the line at blanks up to its final parenthesised part and no client-chosen text can glue
// a forged field onto a real one. Such bytes are written as "\xHH" (two upper-case hex
// digits): blanks, control bytes, bytes outside ASCII, and = < > " \ (the backslash too,
// so that "\x" in a value always starts an escape). Pure functions.
#pragma once

#include <string>

// `text` with every byte named above written as "\xHH"; "" for null.
std::string LogValue(const char* text);

// An address as the event lines write it: "<" + LogValue(address) + ">", and "<>" for the
// null reverse-path (an empty address or one recorded as "<>").
std::string LogAddress(const char* address);

// A Message-ID field's value as the event lines write it: "<" + LogValue(inside) + ">" for
// a value in angle brackets, LogValue of the whole value otherwise, "" for none.
std::string LogMessageId(const char* value);
