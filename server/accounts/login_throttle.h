// LoginThrottle: slows password guessing down and then stops it, per client address, per
// client network and per account. Every login path of both services (AUTH PLAIN, LOGIN,
// CRAM-MD5, USER/PASS, APOP) asks Check before it checks a password and calls RecordFailure
// after a wrong one, RecordSuccess after a right one. Each failure earns a growing delay of the
// failure answer (capped at kMaxDelayMs). Three counts are kept, each over `windowSeconds` from its
// first failure:
//   - the client's address, shut out at `failureLimit` failures;
//   - the client's network (IPv4 /24, IPv6 /64), shut out at kNetworkFactor times that,
//     so that a guesser cannot step around the address count with neighbouring addresses;
//   - the account (the user name, A-Z case folded), shut out at kAccountFactor times that,
//     from whatever addresses the failures came, so that guessing one password from many
//     addresses is stopped too. Being above the address limit, it is never reached by one
//     address alone: a single guesser shuts out itself, not the account's owner.
// A count that reaches its limit shuts logins out, whatever the password, for one window
// from the failure that reached it; then it starts afresh. A success clears no count.
//
// A fourth count is the server's: failed logins over the last minute, whatever their address
// and account. While it is at `serverFailuresPerMinute`, logins are shut out (Shut::Server)
// until failures age out of the minute, so that guessing spread over many accounts from
// many networks (each count above staying under its limit) gets no more password checks than
// that per minute.
//
// Known addresses: an address that logged into an account (RecordSuccess) is known to that
// account for kKnownAddressSeconds or one window, whichever is longer, from its last
// success. The account count and the server's count do not shut a known address out of its
// account: a guesser spraying an account, or the whole server, does not lock out the owner
// where the owner has logged in from before. The address and network counts still apply to
// it, so a guesser sharing the owner's address is stopped there.
//
// A limit of 0 switches the throttle off (`serverFailuresPerMinute` 0 only the server's count).
// Each count's table holds at most `maxEntries` keys; when a new one finds it full, spent entries
// are dropped, then the live one with the fewest failures (the oldest of those); an entry that is
// shut out goes only when every entry is. Times are milliseconds of a monotonic clock given by the
// caller. Thread safe: the SMTP and POP3 workers share one (LoginGuard).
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
        uint32_t serverFailuresPerMinute = 30;  // 0: no server-wide count
    };

    // What shuts a login out; the first that applies, in this order.
    enum class Shut { None, Address, Network, Account, Server };

    // How long an address stays known to an account after a login: a day, so that an
    // owner whose client logs in a few times a day is not locked out by a spray.
    static constexpr uint32_t kKnownAddressSeconds = 86400;

    static constexpr size_t kMaxAddresses = 4096;
    // The limits of a network and of an account, in multiples of the address limit.
    static constexpr uint32_t kNetworkFactor = 3;
    static constexpr uint32_t kAccountFactor = 2;
    // Delay after the first failure; it doubles with each further one up to kMaxDelayMs.
    static constexpr int kFirstDelayMs = 500;
    static constexpr int kMaxDelayMs = 4000;

    explicit LoginThrottle(size_t maxEntries = kMaxAddresses);

    // Whether a login as `user` from `address` is shut out at `nowMs`, and by what. A null
    // or empty address is not counted (only the account is); a null or empty user likewise.
    Shut Check(const char* address, const char* user, const Policy& policy, int64_t nowMs);
    // True when logins from `address` (its own count or its network's) are shut out.
    bool Refused(const char* address, const Policy& policy, int64_t nowMs) {
        return Check(address, nullptr, policy, nowMs) != Shut::None;
    }
    // Counts a failed login as `user` from `address`; returns how long to hold the failure
    // answer in milliseconds (0 with the throttle off), which grows with whichever of the
    // three counts is furthest along (network and account counts in steps of their factor).
    // `serverLimitReached`, when given, is set when this failure brought the server's count
    // to its limit, at most once a minute.
    int RecordFailure(const char* address, const char* user, const Policy& policy, int64_t nowMs,
                      bool* serverLimitReached = nullptr);
    int RecordFailure(const char* address, const Policy& policy, int64_t nowMs) {
        return RecordFailure(address, nullptr, policy, nowMs);
    }
    // Remembers that `address` logged in as `user` (see "Known addresses" above). Nothing
    // with the throttle off, or without an address or user.
    void RecordSuccess(const char* address, const char* user, const Policy& policy, int64_t nowMs);
    // The server's failed logins over the minute up to `nowMs`.
    uint32_t ServerFailures(int64_t nowMs) const;
    // The number of addresses, networks and accounts in the tables.
    size_t AddressCount() const;
    size_t NetworkCount() const;
    size_t AccountCount() const;

    // The network an address text is counted in: "192.0.2.0/24", "2001:db8:1:2::/64"; an
    // IPv4 address written as IPv6 ("::ffff:192.0.2.7") counts as IPv4. Empty for a text
    // that is no address.
    static std::string NetworkOf(const char* address);
    // The key an account is counted under: the name with A-Z folded to a-z, cut to 256
    // bytes (the password file ignores A-Z case as well).
    static std::string AccountKey(const char* user);

  private:
    struct Entry {
        int64_t windowStartMs = 0;
        int64_t lastFailureMs = 0;
        int64_t refusedUntilMs = 0;
        uint32_t failures = 0;
    };
    // One count: keys to entries, at most `maxEntries`.
    class Table {
      public:
        explicit Table(size_t maxEntries) : maxEntries_(maxEntries) {}
        bool ShutOut(const std::string& key, int64_t nowMs) const;
        // Counts one failure of `key` against `limit` (making room for a new key); returns
        // the key's failures in its window, this one included.
        uint32_t Count(const std::string& key, uint32_t limit, int64_t windowMs, int64_t nowMs);
        size_t Size() const { return entries_.size(); }

      private:
        void MakeRoom(int64_t windowMs, int64_t nowMs);
        const size_t maxEntries_;
        std::unordered_map<std::string, Entry> entries_;
    };

    // The server's failed logins per second of the last minute: a ring of 60 seconds.
    struct SecondCount {
        int64_t second = -1;
        uint32_t failures = 0;
    };
    uint32_t ServerFailuresLocked(int64_t nowMs) const;
    bool Known(const std::string& account, const char* address, const Policy& policy,
               int64_t nowMs) const;  // lock_ held

    mutable std::mutex lock_;
    Table addresses_;
    Table networks_;
    Table accounts_;
    SecondCount serverSeconds_[60];
    int64_t lastServerLimitSecond_ = INT64_MIN / 2;  // when the count last reached its limit
    // "account address" -> the time of the last login; at most maxEntries.
    std::unordered_map<std::string, int64_t> known_;
    const size_t maxKnown_;
};

// The process-wide throttle of the login paths. Thread safe.
LoginThrottle& LoginGuard();
// The policy of the settings AUTHFAILLIMIT, AUTHFAILWINDOW and AUTHFAILRATE. Thread safe.
LoginThrottle::Policy LoginPolicy();
// Milliseconds of the clock the login paths give the throttle: the clock in force
// (platform::CurrentClock, which a test may drive). Thread safe.
int64_t LoginClockMs();

// The log line of a failed ("failed") or refused ("refused") login, for tools that block
// addresses: "<service> login <outcome> from <address>, user \"<user>\"." The user name is
// cut to 64 characters, bytes outside printable ASCII (and quotes) shown as '?'; no
// password ever reaches it.
std::string LoginFailureLine(const char* service, const char* outcome, const char* address,
                             const char* user);
// The log line of a login refused because its account is shut out (the user name shown as
// in LoginFailureLine): "<service> logins for user \"<user>\" refused: too many failures."
// It names no address, so that address-blocking tools leave the account's owner alone.
std::string AccountRefusedLine(const char* service, const char* user);
// The log line of a login refused while the server's count is at its limit (no address,
// like AccountRefusedLine): "<service> login for user \"<user>\" refused: too many failed
// logins on the server."
std::string ServerRefusedLine(const char* service, const char* user);
// The warning an admin can alert on, logged when the server's count reaches its limit (at
// most once a minute):
// "Failed logins reached <limit> in a minute (AUTHFAILRATE): logins refused for now, except
// from addresses known to their account."
std::string ServerFailureLimitLine(uint32_t limit);

// What a session does about one login attempt: hold the answer `delayMs`, log `logLine` at
// warning (when not empty) and, when `refused`, answer with its usual failure reply
// without checking the password.
struct LoginVerdict {
    bool refused = false;
    int delayMs = 0;
    std::string logLine;
};
// Before the password check of `user` from `address` on `service` ("SMTP", "POP3"):
// refused, with the longest delay, while the address or its network is shut out (a
// "refused" line) or the account is (AccountRefusedLine). An empty or null address (one
// that cannot be told) has neither address nor network count; its account still counts.
LoginVerdict LoginAllowed(const char* service, const char* address, const char* user);
// After a wrong password: counts it and gives the delay and the "failed" line; with the
// throttle off there is no delay. When it brings the server's count to its limit, the
// ServerFailureLimitLine goes to the server's log at warning.
LoginVerdict LoginFailed(const char* service, const char* address, const char* user);
// After a right password: `address` becomes known to `user`'s account.
void LoginSucceeded(const char* address, const char* user);
