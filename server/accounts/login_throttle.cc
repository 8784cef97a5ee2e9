/*
 * Keeps the failure counts that decide whether a login may be tried and how long its failure
 * answer is held. A login path calls LoginAllowed first, then LoginFailed or LoginSucceeded once
 * the password was checked; these pass the current settings and clock to Check, RecordFailure and
 * RecordSuccess of one shared throttle. One mutex covers the three tables, the per-second ring and
 * the known addresses, so each decision sees a consistent state. Entries hold times, not timers:
 * nothing expires by itself, and each reader compares against the time it is given.
 */
#include "server/accounts/login_throttle.h"

#include <cstring>
#include <new>

#include <arpa/inet.h>

#include "platform/clock.h"

#include "common/ascii_case.h"

#include "server/log/syslog_client.h"
#include "server/runtime/config.h"
#include "server/runtime/process_objects.h"

namespace {

constexpr size_t kUserShown = 64;
constexpr size_t kAccountKeyMax = 256;

// Multiplies in 64 bits and clamps, because a product that wrapped would become a small limit and
// shut logins out far too early. A limit of 10 with factor 3 gives 30.
uint32_t Scaled(uint32_t limit, uint32_t factor) {
    const uint64_t scaled = static_cast<uint64_t>(limit) * factor;
    return scaled > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(scaled);
}

// The number of delay steps `failures` of a count with `factor` stand for (rounded up).
uint32_t Steps(uint32_t failures, uint32_t factor) {
    // Four failures with factor 3 make 1 + 1 = 2 steps. Adding factor - 1 before dividing would
    // round up as well, but could overflow near UINT32_MAX.
    return failures / factor + (failures % factor != 0 ? 1 : 0);
}

bool Given(const char* text) { return text != nullptr && text[0] != '\0'; }

}  // namespace

// Zero becomes one so that a full table has at least one entry. RecordSuccess relies on this when
// it erases the oldest known address: with an empty map it would erase the end iterator.
LoginThrottle::LoginThrottle(size_t maxEntries)
    : addresses_(maxEntries == 0 ? 1 : maxEntries),
      networks_(maxEntries == 0 ? 1 : maxEntries),
      accounts_(maxEntries == 0 ? 1 : maxEntries),
      maxKnown_(maxEntries == 0 ? 1 : maxEntries) {}

namespace {

// With the default window of 600 seconds the day is longer, giving 86400000 ms. The cast comes
// before the multiplication so that a very long window does not overflow 32 bits.
int64_t KnownForMs(const LoginThrottle::Policy& policy) {
    const uint32_t seconds = policy.windowSeconds > LoginThrottle::kKnownAddressSeconds
                                 ? policy.windowSeconds
                                 : LoginThrottle::kKnownAddressSeconds;
    return static_cast<int64_t>(seconds) * 1000;
}

// The address goes in as the caller wrote it, unlike in NetworkOf, so two spellings of one address
// are known separately.
std::string KnownKey(const std::string& account, const char* address) {
    return account + ' ' + address;
}

// Rounds down for negative times too: -1 ms belongs to second -1 and -1001 ms to second -2. Plain
// division would put -1 ms and 1 ms both in second 0.
int64_t SecondOf(int64_t nowMs) { return nowMs >= 0 ? nowMs / 1000 : (nowMs - 999) / 1000; }

}  // namespace

bool LoginThrottle::Known(const std::string& account, const char* address, const Policy& policy,
                          int64_t nowMs) const {
    if (account.empty() || !Given(address)) return false;
    auto found = known_.find(KnownKey(account, address));
    // An entry exactly KnownForMs old no longer counts, which matches the test by which
    // RecordSuccess drops forgotten entries.
    return found != known_.end() && nowMs - found->second < KnownForMs(policy);
}

uint32_t LoginThrottle::ServerFailuresLocked(int64_t nowMs) const {
    const int64_t now = SecondOf(nowMs);
    uint64_t sum = 0;
    for (const SecondCount& slot : serverSeconds_) {
        // At second 100 the slots for 41 to 100 count. Slots are not cleared when they age, so the
        // stored second is what keeps stale counts out of the sum.
        if (slot.second > now - 60 && slot.second <= now) sum += slot.failures;
    }
    return sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum);
}

uint32_t LoginThrottle::ServerFailures(int64_t nowMs) const {
    std::lock_guard<std::mutex> hold(lock_);
    return ServerFailuresLocked(nowMs);
}

void LoginThrottle::RecordSuccess(const char* address, const char* user, const Policy& policy,
                                  int64_t nowMs) {
    if (policy.failureLimit == 0 || !Given(address) || !Given(user)) return;
    try {
        const std::string key = KnownKey(AccountKey(user), address);
        std::lock_guard<std::mutex> hold(lock_);
        auto found = known_.find(key);
        if (found != known_.end()) {
            // A further login restarts the period and needs no room, so a full map evicts nothing
            // here.
            found->second = nowMs;
            return;
        }
        if (known_.size() >= maxKnown_) {
            // Forgotten ones first, else the one whose last login is oldest.
            const int64_t keptMs = KnownForMs(policy);
            for (auto it = known_.begin(); it != known_.end();) {
                // erase returns the following iterator; advancing the erased one would be
                // undefined.
                it = nowMs - it->second >= keptMs ? known_.erase(it) : std::next(it);
            }
            if (known_.size() >= maxKnown_) {
                auto oldest = known_.begin();
                for (auto it = known_.begin(); it != known_.end(); ++it) {
                    if (it->second < oldest->second) oldest = it;
                }
                known_.erase(oldest);
            }
        }
        known_.emplace(key, nowMs);
    } catch (const std::exception&) {
        // Out of memory: the address is not remembered; the counts go on as before.
    }
}

LoginThrottle::Shut LoginThrottle::Check(const char* address, const char* user,
                                         const Policy& policy, int64_t nowMs) {
    if (policy.failureLimit == 0) return Shut::None;
    try {
        const std::string network = Given(address) ? NetworkOf(address) : std::string();
        const std::string account = Given(user) ? AccountKey(user) : std::string();
        std::lock_guard<std::mutex> hold(lock_);
        // The order matters: the address and network tests come before the known-address test, so
        // they bind known addresses too, while the account and server tests come after it and are
        // skipped for them. Check changes no count.
        if (Given(address) && addresses_.ShutOut(address, nowMs)) return Shut::Address;
        if (!network.empty() && networks_.ShutOut(network, nowMs)) return Shut::Network;
        if (Known(account, address, policy, nowMs)) return Shut::None;
        if (!account.empty() && accounts_.ShutOut(account, nowMs)) return Shut::Account;
        if (policy.serverFailuresPerMinute != 0 &&
            ServerFailuresLocked(nowMs) >= policy.serverFailuresPerMinute) {
            return Shut::Server;
        }
    } catch (const std::exception&) {
        // Out of memory for a key: nothing is known to be shut out.
    }
    return Shut::None;
}

int LoginThrottle::RecordFailure(const char* address, const char* user, const Policy& policy,
                                 int64_t nowMs, bool* serverLimitReached) {
    if (serverLimitReached != nullptr) *serverLimitReached = false;
    // Must come before any counting: with a limit of 0, Table::Count would shut a key out at its
    // first failure.
    if (policy.failureLimit == 0) return 0;
    const int64_t windowMs = static_cast<int64_t>(policy.windowSeconds) * 1000;
    uint32_t steps = 1;
    try {
        const std::string network = Given(address) ? NetworkOf(address) : std::string();
        const std::string account = Given(user) ? AccountKey(user) : std::string();
        std::lock_guard<std::mutex> hold(lock_);
        if (policy.serverFailuresPerMinute != 0) {
            // Taken before this failure is added, so that the crossing itself can be seen: with a
            // limit of 30, a count of 29 reaches it now, while 30 had reached it earlier.
            const uint32_t before = ServerFailuresLocked(nowMs);
            // Second 125 uses slot 5. Adding 60 before the second remainder keeps the index in
            // range for negative seconds: -1 gives 59.
            SecondCount& slot = serverSeconds_[static_cast<size_t>(SecondOf(nowMs) % 60 + 60) % 60];
            // A slot is shared by seconds 60 apart, so a count left from an earlier minute is
            // discarded before this one is added.
            if (slot.second != SecondOf(nowMs)) slot = SecondCount{SecondOf(nowMs), 0};
            if (slot.failures < UINT32_MAX) ++slot.failures;
            // Told once a minute at most: as failures age out one second at a time, the count
            // may reach the limit again every second.
            if (before < policy.serverFailuresPerMinute &&
                before + 1 >= policy.serverFailuresPerMinute &&
                SecondOf(nowMs) - lastServerLimitSecond_ >= 60) {
                lastServerLimitSecond_ = SecondOf(nowMs);
                if (serverLimitReached != nullptr) *serverLimitReached = true;
            }
        }
        if (Given(address)) {
            const uint32_t failures =
                addresses_.Count(address, policy.failureLimit, windowMs, nowMs);
            // The longest of the three delays wins, not their sum; steps starts at 1, so a failure
            // with neither address nor user still earns the first delay.
            if (failures > steps) steps = failures;
        }
        if (!network.empty()) {
            const uint32_t factor = kNetworkFactor;
            const uint32_t failures =
                networks_.Count(network, Scaled(policy.failureLimit, factor), windowMs, nowMs);
            // Dividing by the factor puts the network on the address count's scale: 7 failures
            // with factor 3 are 3 steps, so a network reaches its longest delay later than a
            // single address does.
            if (Steps(failures, factor) > steps) steps = Steps(failures, factor);
        }
        if (!account.empty()) {
            const uint32_t factor = kAccountFactor;
            const uint32_t failures =
                accounts_.Count(account, Scaled(policy.failureLimit, factor), windowMs, nowMs);
            if (Steps(failures, factor) > steps) steps = Steps(failures, factor);
        }
    } catch (const std::exception&) {
        // Out of memory: this failure goes uncounted, but still earns the longest delay.
        return kMaxDelayMs;
    }
    int delay = kFirstDelayMs;
    // Steps 1, 2, 3 and 4 give 500, 1000, 2000 and 4000 ms. Stopping at the cap also keeps a huge
    // step count from overflowing delay.
    for (uint32_t n = 1; n < steps && delay < kMaxDelayMs; ++n) delay *= 2;
    return delay < kMaxDelayMs ? delay : kMaxDelayMs;
}

size_t LoginThrottle::AddressCount() const {
    std::lock_guard<std::mutex> hold(lock_);
    return addresses_.Size();
}

size_t LoginThrottle::NetworkCount() const {
    std::lock_guard<std::mutex> hold(lock_);
    return networks_.Size();
}

size_t LoginThrottle::AccountCount() const {
    std::lock_guard<std::mutex> hold(lock_);
    return accounts_.Size();
}

std::string LoginThrottle::NetworkOf(const char* address) {
    if (address == nullptr) return std::string();
    unsigned char bytes[16] = {};
    char text[INET6_ADDRSTRLEN] = {};
    if (inet_pton(AF_INET, address, bytes) == 1) {
        bytes[3] = 0;
        if (inet_ntop(AF_INET, bytes, text, sizeof text) == nullptr) return std::string();
        return std::string(text) + "/24";
    }
    if (inet_pton(AF_INET6, address, bytes) != 1) return std::string();
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    // Must be tested before the IPv6 mask below. Clearing the last eight bytes of a mapped address
    // would erase the whole IPv4 part and count every such client in the single network ::/64.
    if (std::memcmp(bytes, kMapped, sizeof kMapped) == 0) {
        bytes[15] = 0;
        if (inet_ntop(AF_INET, bytes + 12, text, sizeof text) == nullptr) return std::string();
        return std::string(text) + "/24";
    }
    // Only the first 64 bits remain. Printing the bytes back with inet_ntop also gives different
    // spellings of one network the same key.
    std::memset(bytes + 8, 0, 8);
    if (inet_ntop(AF_INET6, bytes, text, sizeof text) == nullptr) return std::string();
    return std::string(text) + "/64";
}

std::string LoginThrottle::AccountKey(const char* user) {
    std::string key;
    // The cut bounds the memory a key takes; names that differ only after the limit share one
    // count.
    for (const char* p = user != nullptr ? user : ""; *p != '\0' && key.size() < kAccountKeyMax;
         ++p) {
        key += LowerAscii(*p);
    }
    return key;
}

bool LoginThrottle::Table::ShutOut(const std::string& key, int64_t nowMs) const {
    auto found = entries_.find(key);
    // A key without an entry is not shut out, and a refusal is over at exactly refusedUntilMs, the
    // same moment from which Count may start a new window.
    return found != entries_.end() && nowMs < found->second.refusedUntilMs;
}

uint32_t LoginThrottle::Table::Count(const std::string& key, uint32_t limit, int64_t windowMs,
                                     int64_t nowMs) {
    auto found = entries_.find(key);
    if (found == entries_.end()) {
        // Room is made before the insertion, so the new entry cannot be chosen as its own victim.
        MakeRoom(windowMs, nowMs);
        found = entries_.emplace(key, Entry{}).first;
        found->second.windowStartMs = nowMs;
    }
    Entry& entry = found->second;
    // Both periods must be over. With a window of 600000 ms, a first failure at 0 and the limit
    // reached at 500000, the refusal lasts until 1100000; restarting at 600000 would reset the
    // count in the middle of it.
    if (nowMs - entry.windowStartMs >= windowMs && nowMs >= entry.refusedUntilMs) {
        entry.windowStartMs = nowMs;
        entry.failures = 0;
    }
    // Stops at the maximum, since wrapping to 0 would drop the key below its limit.
    if (entry.failures < UINT32_MAX) ++entry.failures;
    entry.lastFailureMs = nowMs;
    // A failure counted while the key is already shut out, as from a login that passed Check just
    // before, moves the end of the refusal on.
    if (entry.failures >= limit) entry.refusedUntilMs = nowMs + windowMs;
    return entry.failures;
}

void LoginThrottle::Table::MakeRoom(int64_t windowMs, int64_t nowMs) {
    if (entries_.size() < maxEntries_) return;
    // Entries whose window and refusal have both run out count for nothing any more.
    for (auto it = entries_.begin(); it != entries_.end();) {
        const Entry& entry = it->second;
        bool spent = nowMs - entry.windowStartMs >= windowMs && nowMs >= entry.refusedUntilMs;
        it = spent ? entries_.erase(it) : std::next(it);
    }
    if (entries_.size() < maxEntries_) return;
    // Otherwise the entry furthest from being shut out goes: the fewest failures, the
    // oldest last failure among those. One that is shut out goes only when all are, then
    // the one whose refusal ends first: a guesser that fills the table with fresh keys
    // must never free a key it has already shut out.
    auto victim = entries_.end();
    // Describes the current victim and is updated together with it. The first entry visited is
    // taken unconditionally, so a full table always yields a victim.
    bool victimShut = true;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        const Entry& entry = it->second;
        const bool shut = nowMs < entry.refusedUntilMs;
        if (victim == entries_.end()) {
            victim = it;
            victimShut = shut;
            continue;
        }
        const Entry& chosen = victim->second;
        bool better;
        // An entry that is not shut out beats one that is, whatever their failure counts; the
        // counts are compared only between two entries that are both open.
        if (shut != victimShut) {
            better = !shut;
        } else if (shut) {
            better = entry.refusedUntilMs < chosen.refusedUntilMs;
        } else {
            better =
                entry.failures < chosen.failures ||
                (entry.failures == chosen.failures && entry.lastFailureMs < chosen.lastFailureMs);
        }
        if (better) {
            victim = it;
            victimShut = shut;
        }
    }
    if (victim != entries_.end()) entries_.erase(victim);
}

LoginThrottle& LoginGuard() {
    // Never destroyed: workers given up on at shut-down may still use it.
    static LoginThrottle* guard = new LoginThrottle();
    return *guard;
}

LoginThrottle::Policy LoginPolicy() {
    LoginThrottle::Policy policy;
    // Settings are read at each call, so one login's check and its later count each use those in
    // force at that moment.
    const Config& config = CurrentConfig();
    policy.failureLimit = config.authFailLimit;
    policy.windowSeconds = config.authFailWindow.count();
    policy.serverFailuresPerMinute = config.authFailRate;
    return policy;
}

int64_t LoginClockMs() { return platform::MonotonicMilliseconds(); }

namespace {

// The user name as the log lines show it: cut to 64 characters, bytes outside printable
// ASCII (and quotes) as '?'.
std::string ShownUser(const char* user) {
    std::string shown;
    for (const char* p = user != nullptr ? user : ""; *p != '\0' && shown.size() < kUserShown;
         ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        shown += (c > 0x20 && c < 0x7F && c != '"') ? static_cast<char>(c) : '?';
    }
    return shown;
}

}  // namespace

std::string LoginFailureLine(const char* service, const char* outcome, const char* address,
                             const char* user) {
    std::string line(service != nullptr ? service : "");
    line += " login ";
    line += outcome != nullptr ? outcome : "";
    line += " from ";
    line += address != nullptr && address[0] != '\0' ? address : "unknown";
    line += ", user \"" + ShownUser(user) + "\".";
    return line;
}

std::string AccountRefusedLine(const char* service, const char* user) {
    std::string line(service != nullptr ? service : "");
    line += " logins for user \"" + ShownUser(user) + "\" refused: too many failures.";
    return line;
}

std::string ServerRefusedLine(const char* service, const char* user) {
    std::string line(service != nullptr ? service : "");
    line += " login for user \"" + ShownUser(user) +
            "\" refused: too many failed logins on the server.";
    return line;
}

std::string ServerFailureLimitLine(uint32_t limit) {
    return "Failed logins reached " + std::to_string(limit) +
           " in a minute (AUTHFAILRATE): logins refused for now, except from addresses known "
           "to their account.";
}

LoginVerdict LoginAllowed(const char* service, const char* address, const char* user) {
    LoginVerdict verdict;
    // A refused attempt is not counted, so repeated tries during a refusal do not prolong it.
    const LoginThrottle::Shut shut =
        LoginGuard().Check(address, user, LoginPolicy(), LoginClockMs());
    if (shut == LoginThrottle::Shut::None) return verdict;
    verdict.refused = true;
    verdict.delayMs = LoginThrottle::kMaxDelayMs;
    switch (shut) {
        case LoginThrottle::Shut::Account:
            verdict.logLine = AccountRefusedLine(service, user);
            break;
        case LoginThrottle::Shut::Server:
            verdict.logLine = ServerRefusedLine(service, user);
            break;
        // Covers the address and network cases, whose line names the client address.
        default:
            verdict.logLine = LoginFailureLine(service, "refused", address, user);
            break;
    }
    return verdict;
}

LoginVerdict LoginFailed(const char* service, const char* address, const char* user) {
    LoginVerdict verdict;
    // Taken once, so that the limit named in the warning is the one this failure was counted
    // against.
    const LoginThrottle::Policy policy = LoginPolicy();
    bool serverLimitReached = false;
    verdict.delayMs =
        LoginGuard().RecordFailure(address, user, policy, LoginClockMs(), &serverLimitReached);
    verdict.logLine = LoginFailureLine(service, "failed", address, user);
    if (serverLimitReached) {
        // RecordFailure has released the throttle's lock by now, so other logins do not wait for
        // this log call.
        ServerLog().Log(ServerFailureLimitLine(policy.serverFailuresPerMinute).c_str(),
                        kSeverityWarning);
    }
    return verdict;
}

void LoginSucceeded(const char* address, const char* user) {
    LoginGuard().RecordSuccess(address, user, LoginPolicy(), LoginClockMs());
}
