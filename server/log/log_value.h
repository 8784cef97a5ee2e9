// The values of the key=value event lines ("to=<bob@example.org> status=delivered"): a value
// never holds a blank, so a reader splits the line at blanks up to its final parenthesised
// part. Pure functions.
#pragma once

#include <string>

// `text` with every blank, control byte and byte outside ASCII replaced by "?"; "" for null.
std::string LogValue(const char* text);

// An address as the event lines write it: "<" + LogValue(address) + ">", and "<>" for the
// null reverse-path (an empty address or one recorded as "<>").
std::string LogAddress(const char* address);
