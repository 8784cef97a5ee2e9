#include "server/accounts/login_throttle.h"

#include <chrono>
#include <new>

#include "server/runtime/process_objects.h"
#include "server/runtime/server_settings.h"

namespace {

constexpr size_t kUserShown = 64;

}  // namespace

LoginThrottle::LoginThrottle(size_t maxAddresses)
    : maxAddresses_(maxAddresses == 0 ? 1 : maxAddresses) {}

bool LoginThrottle::Refused(const char* address, const Policy& policy, int64_t nowMs) {
    if (policy.failureLimit == 0 || address == nullptr) return false;
    std::lock_guard<std::mutex> hold(lock_);
    auto found = entries_.find(address);
    return found != entries_.end() && nowMs < found->second.refusedUntilMs;
}

int LoginThrottle::RecordFailure(const char* address, const Policy& policy, int64_t nowMs) {
    if (policy.failureLimit == 0 || address == nullptr) return 0;
    const int64_t windowMs = static_cast<int64_t>(policy.windowSeconds) * 1000;
    std::lock_guard<std::mutex> hold(lock_);
    auto found = entries_.find(address);
    try {
        if (found == entries_.end()) {
            MakeRoom(policy, nowMs);
            found = entries_.emplace(address, Entry{}).first;
            found->second.windowStartMs = nowMs;
        }
    } catch (const std::exception&) {
        // Out of memory: this failure goes uncounted, but still earns the longest delay.
        return kMaxDelayMs;
    }
    Entry& entry = found->second;
    if (nowMs - entry.windowStartMs >= windowMs && nowMs >= entry.refusedUntilMs) {
        entry.windowStartMs = nowMs;
        entry.failures = 0;
    }
    if (entry.failures < UINT32_MAX) ++entry.failures;
    entry.lastFailureMs = nowMs;
    if (entry.failures >= policy.failureLimit) entry.refusedUntilMs = nowMs + windowMs;

    int delay = kFirstDelayMs;
    for (uint32_t n = 1; n < entry.failures && delay < kMaxDelayMs; ++n) delay *= 2;
    return delay < kMaxDelayMs ? delay : kMaxDelayMs;
}

size_t LoginThrottle::AddressCount() const {
    std::lock_guard<std::mutex> hold(lock_);
    return entries_.size();
}

void LoginThrottle::MakeRoom(const Policy& policy, int64_t nowMs) {
    if (entries_.size() < maxAddresses_) return;
    const int64_t windowMs = static_cast<int64_t>(policy.windowSeconds) * 1000;
    // Entries whose window and refusal have both run out count for nothing any more.
    for (auto it = entries_.begin(); it != entries_.end();) {
        const Entry& entry = it->second;
        bool spent = nowMs - entry.windowStartMs >= windowMs && nowMs >= entry.refusedUntilMs;
        it = spent ? entries_.erase(it) : std::next(it);
    }
    if (entries_.size() < maxAddresses_) return;
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.lastFailureMs < oldest->second.lastFailureMs) oldest = it;
    }
    entries_.erase(oldest);
}

LoginThrottle& LoginGuard() {
    // Never destroyed: workers given up on at shut-down may still use it.
    static LoginThrottle* guard = new LoginThrottle();
    return *guard;
}

LoginThrottle::Policy LoginPolicy() {
    LoginThrottle::Policy policy;
    policy.failureLimit = Settings().GetInt("AUTHFAILLIMIT");
    policy.windowSeconds = Settings().GetInt("AUTHFAILWINDOW");
    return policy;
}

int64_t LoginClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string LoginFailureLine(const char* service, const char* outcome, const char* address,
                             const char* user) {
    std::string shown;
    for (const char* p = user != nullptr ? user : ""; *p != '\0' && shown.size() < kUserShown;
         ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        shown += (c > 0x20 && c < 0x7F && c != '"') ? static_cast<char>(c) : '?';
    }
    std::string line(service != nullptr ? service : "");
    line += " login ";
    line += outcome != nullptr ? outcome : "";
    line += " from ";
    line += address != nullptr && address[0] != '\0' ? address : "unknown";
    line += ", user \"" + shown + "\".";
    return line;
}

namespace {

// A client whose address cannot be told (not IPv4) is neither counted nor shut out: one
// shared entry would let a single guesser lock out every such client.
bool Known(const char* address) { return address != nullptr && address[0] != '\0'; }

}  // namespace

LoginVerdict LoginAllowed(const char* service, const char* address, const char* user) {
    LoginVerdict verdict;
    if (Known(address) && LoginGuard().Refused(address, LoginPolicy(), LoginClockMs())) {
        verdict.refused = true;
        verdict.delayMs = LoginThrottle::kMaxDelayMs;
        verdict.logLine = LoginFailureLine(service, "refused", address, user);
    }
    return verdict;
}

LoginVerdict LoginFailed(const char* service, const char* address, const char* user) {
    LoginVerdict verdict;
    const LoginThrottle::Policy policy = LoginPolicy();
    if (policy.failureLimit == 0) {
        verdict.delayMs = 0;
    } else if (Known(address)) {
        verdict.delayMs = LoginGuard().RecordFailure(address, policy, LoginClockMs());
    } else {
        verdict.delayMs = LoginThrottle::kFirstDelayMs;
    }
    verdict.logLine = LoginFailureLine(service, "failed", address, user);
    return verdict;
}
