// LoginThrottle: slows password guessing down and then stops it, per client address. Every
// login path of both services (AUTH PLAIN, LOGIN, CRAM-MD5, USER/PASS, APOP) asks Refused
// before it checks a password and calls RecordFailure after a wrong one. Each failure earns
// a growing delay of the failure answer (capped at kMaxDelayMs); once `failureLimit`
// failures from one address fall within `windowSeconds` of the first of them, logins from
// that address are refused, whatever the password, for one window from the failure that
// reached the limit. A success changes nothing (it neither clears the address's own count
// nor anyone else's). A limit of 0 switches the throttle off. The table holds at most
// `maxAddresses` addresses; when a new one finds it full, spent entries are dropped, then
// the one whose last failure is oldest. Times are milliseconds of a monotonic clock given
// by the caller. Thread safe: the SMTP and POP3 workers share one (LoginGuard).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

class LoginThrottle {
  public:
    struct Policy {
        uint32_t failureLimit = 10;  // 0: no throttling at all
        uint32_t windowSeconds = 600;
    };

    static constexpr size_t kMaxAddresses = 4096;
    // Delay after the first failure; it doubles with each further one up to kMaxDelayMs.
    static constexpr int kFirstDelayMs = 500;
    static constexpr int kMaxDelayMs = 4000;

    explicit LoginThrottle(size_t maxAddresses = kMaxAddresses);

    // True when logins from `address` are refused at `nowMs`.
    bool Refused(const char* address, const Policy& policy, int64_t nowMs);
    // Counts a failed login from `address`; returns how long to hold the failure answer in
    // milliseconds (0 with the throttle off).
    int RecordFailure(const char* address, const Policy& policy, int64_t nowMs);
    // The number of addresses in the table.
    size_t AddressCount() const;

  private:
    struct Entry {
        int64_t windowStartMs = 0;
        int64_t lastFailureMs = 0;
        int64_t refusedUntilMs = 0;
        uint32_t failures = 0;
    };
    void MakeRoom(const Policy& policy, int64_t nowMs);

    const size_t maxAddresses_;
    mutable std::mutex lock_;
    std::unordered_map<std::string, Entry> entries_;
};

// The process-wide throttle of the login paths. Thread safe.
LoginThrottle& LoginGuard();
// The policy of the settings AUTHFAILLIMIT and AUTHFAILWINDOW. Thread safe.
LoginThrottle::Policy LoginPolicy();
// Milliseconds of the monotonic clock the login paths give the throttle. Thread safe.
int64_t LoginClockMs();

// The log line of a failed ("failed") or refused ("refused") login, for tools that block
// addresses: "<service> login <outcome> from <address>, user \"<user>\"." The user name is
// cut to 64 characters, bytes outside printable ASCII (and quotes) shown as '?'; no
// password ever reaches it.
std::string LoginFailureLine(const char* service, const char* outcome, const char* address,
                             const char* user);

// What a session does about one login attempt: hold the answer `delayMs`, log `logLine` at
// warning (when not empty) and, when `refused`, answer with its usual failure reply
// without checking the password.
struct LoginVerdict {
    bool refused = false;
    int delayMs = 0;
    std::string logLine;
};
// Before the password check of `user` from `address` on `service` ("SMTP", "POP3"):
// refused, with the longest delay and a "refused" line, while the address is shut out.
// An empty or null address (one that cannot be told, not IPv4) is never shut out.
LoginVerdict LoginAllowed(const char* service, const char* address, const char* user);
// After a wrong password: counts it and gives the delay and the "failed" line; an unknown
// address is not counted and gets the first delay; with the throttle off there is none.
LoginVerdict LoginFailed(const char* service, const char* address, const char* user);
