// Text routines for zero-terminated byte strings in the device's code page. They depend on
// no locale: letter case folding knows only the 26 ASCII capitals A-Z (bytes 65-90), and
// every other byte, including those of 128 and above, compares as itself. Text arguments
// must not be null unless a routine says otherwise; a destination must be large enough,
// which is the caller's duty. Only StrDup allocates. Stateless: thread safe.
#pragma once

#include <cstddef>
#include <cstdint>

// The run of digits 0-9 at the very start of the text, as an unsigned number that wraps
// modulo 2^32. Nothing is skipped: a text beginning with a blank, a sign or a letter gives
// 0, and so does null.
uint32_t ParseDecimal(const char* text);

// Number of bytes before the terminating zero.
size_t StrLen(const char* text);

// Copies the source and its terminator; returns the destination.
char* StrCopy(char* destination, const char* source);

// Writes exactly n bytes: the source's bytes up to its terminator, then zeros for the rest.
// When the source has n or more bytes NO terminator is written; n = 0 writes nothing.
// Returns the destination.
char* StrCopyN(char* destination, const char* source, size_t n);

// Appends the source and a terminator at the destination's terminator; returns it.
char* StrCat(char* destination, const char* source);

// Appends at most n bytes of the source (fewer when it ends earlier) at the destination's
// terminator, then always one terminator: up to n + 1 bytes are written. Returns it.
char* StrCatN(char* destination, const char* source, size_t n);

// Byte-wise comparison, bytes taken as signed: 0 when equal, else the difference of the
// first differing bytes (callers rely on equality only).
int StrCmp(const char* a, const char* b);

// As StrCmp, but bytes taken unsigned with A-Z folded to a-z: 0 when the texts are equal
// ignoring ASCII letter case, else the difference of the first differing folded bytes.
int StrICmp(const char* a, const char* b);

// As StrICmp, looking at no more than n bytes (n >= 1): 0 when the first n bytes agree or
// both texts end together earlier. A command word of n bytes thus matches a longer line.
int StrNICmp(const char* a, const char* b, size_t n);

// A new heap copy of the text, owned by the caller and released with StrFree; null when
// the text is null or memory is short.
char* StrDup(const char* text);

// Releases a text made by StrDup; null is ignored.
void StrFree(char* text);

// The first byte equal to c, or null; c = 0 finds the terminator.
char* StrChr(const char* text, int c);

// The last byte equal to c, or null; c = 0 finds the terminator.
char* StrRChr(const char* text, int c);

// The first place where the pattern occurs, bytes compared exactly; the text itself for an
// empty pattern; null when it does not occur.
char* StrStr(const char* text, const char* pattern);
