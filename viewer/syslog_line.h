// The pieces of one received syslog line: the priority prefix a sender puts in front
// ("<22>..."), the severity label the viewer puts in front of the line, and the masking of
// bytes that the window cannot show. No state; any thread.
#pragma once

#include <cstddef>

// Number of syslog severities: 0 emergency ... 7 debug.
inline constexpr int kSeverityCount = 8;
inline constexpr int kSeverityDebug = 7;
inline constexpr int kSeverityInfo = 6;

// Reads the priority prefix of a datagram: "<" at the first byte and ">" at the third,
// fourth or fifth, so one to three characters stand between them. On success stores the
// severity (the decimal number after "<", modulo 8) and returns true; false when the
// datagram has no such prefix (a longer number is no prefix either).
bool ParsePrioritySeverity(const char* bytes, size_t count, int* severity);

// The four-character label of a severity 0..7 ("EMG:" ... "DBG:"); severity modulo 8.
const char* SeverityLabel(int severity);

// Replaces, in place, every control byte (0..31, CR, LF, tab and NUL among them, and DEL)
// by "?": what a sender puts into a datagram stays on the one line the viewer writes for it,
// and no sender can add lines of its own to the log file or send terminal escapes into it.
// Bytes 128..255 are kept.
void MaskControlBytes(char* bytes, size_t count);

// Replaces, in place, every byte outside printable ASCII (32..126) except CR and LF by "?",
// so that the display shows the line with the same length it has in the log file.
void MaskForDisplay(char* bytes, size_t count);
