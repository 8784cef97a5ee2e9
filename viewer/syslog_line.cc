/*
 * Works on the bytes of one line without keeping state. ParsePrioritySeverity yields a number that
 * SeverityLabel can turn into text: "<22>" gives 22 % 8 = 6, then "INF:". The two masking
 * functions change bytes in place, so lengths stay the same.
 */
#include "viewer/syslog_line.h"

#include "common/string_routines.h"

bool ParsePrioritySeverity(const char* bytes, size_t count, int* severity) {
    if (count < 3 || bytes[0] != '<') {
        return false;
    }
    bool closed = false;
    for (size_t i = 2; i <= 4 && i < count; ++i) {
        if (bytes[i] == '>') {
            closed = true;
            break;
        }
    }
    if (!closed) {
        return false;
    }
    // ParseDecimal reads only leading digits, so copy the at most three characters that
    // can stand before ">" into a terminated text: the datagram itself is not terminated.
    char digits[4] = {};
    // For "<5>ab" this copies "5>a", and ParseDecimal stops at the ">".
    for (size_t i = 1; i < count && i <= 3; ++i) {
        digits[i - 1] = bytes[i];
    }
    *severity = static_cast<int>(ParseDecimal(digits) % kSeverityCount);
    return true;
}

const char* SeverityLabel(int severity) {
    static const char* const kLabels[kSeverityCount] = {
        "EMG:", "ART:", "CRT:", "ERR:", "WRN:", "NTC:", "INF:", "DBG:",
    };
    // The unsigned cast keeps the index in range even for -1: 4294967295 % 8 is 7.
    return kLabels[static_cast<unsigned>(severity) % kSeverityCount];
}

void MaskControlBytes(char* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        // Where char is signed, byte 200 would otherwise be negative and be masked as below 32.
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c < 32 || c == 127) {
            bytes[i] = '?';
        }
    }
}

void MaskForDisplay(char* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if ((c < 32 || c > 126) && c != '\r' && c != '\n') {
            bytes[i] = '?';
        }
    }
}
