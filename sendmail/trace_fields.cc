#include "sendmail/trace_fields.h"

#include <cstdio>

#include <sys/random.h>
#include <unistd.h>

namespace {

std::string CommentSafe(const std::string& text) {
    std::string safe;
    for (char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        const bool fits = byte > 32 && byte < 127 && c != '(' && c != ')' && c != '\\';
        safe += fits ? c : '?';
    }
    return safe.empty() ? "?" : safe;
}

std::string Format(std::time_t now, const char* format) {
    std::tm local{};
    localtime_r(&now, &local);
    char text[64];
    const size_t length = std::strftime(text, sizeof text, format, &local);
    return std::string(text, length);
}

}  // namespace

std::string MailDate(std::time_t now) {
    // strftime's names are the C locale's, the English ones RFC 5322 wants: sendmail never
    // sets another locale.
    return Format(now, "%a, %d %b %Y %H:%M:%S %z");
}

std::string ReceivedField(const std::string& user, unsigned long uid, const std::string& me,
                          std::time_t now) {
    return "Received: (from " + CommentSafe(user) + " uid " + std::to_string(uid) + ")\r\n\tby " +
           me + " (Brevlin sendmail);\r\n\t" + MailDate(now);
}

std::string DateField(std::time_t now) { return "Date: " + MailDate(now); }

std::string MessageIdField(const std::string& me, std::time_t now) {
    unsigned long long random = 0;
    if (getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        // Without the kernel's randomness the time, the process and the address of a
        // local still tell two messages of this host apart.
        random = static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&random)) ^
                 static_cast<unsigned long long>(clock());
    }
    char unique[64];
    std::snprintf(unique, sizeof unique, ".%ld.%016llx@", static_cast<long>(getpid()), random);
    return "Message-ID: <" + Format(now, "%Y%m%d%H%M%S") + unique + me + ">";
}
