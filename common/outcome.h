// Outcome: how a step of the programs went, the one way a function above platform/ reports
// failure. Three kinds:
//   - success;
//   - temporary failure: the same step may pass later (storage full, a folder the admin can
//     mend, a lock held by another session); a client is asked to try again (4xx, "-ERR");
//   - permanent failure: the step would fail again the same way (no such mailbox, a name
//     that cannot be formed); a client is refused (5xx, "-ERR").
// A failure carries the reason in plain words, for the log and for the reader of a bounce,
// and the SMTP reply code that answers it where there is one (0 where none fits). The reason
// is never a function's name: it may reach a client. platform/ below reports the system's
// own error (std::error_code, errno); the step that calls platform/ turns it into an
// Outcome, so its callers never read errno.
// `bool` stays for predicates (is it there? does it match?), never for "did it work".
// Result<T>: an Outcome that carries a value on success.
// Plain values: copy them freely, share none between threads while one changes.
#pragma once

#include <optional>
#include <string>
#include <utility>

class [[nodiscard]] Outcome {
  public:
    enum class Kind { Success, Temporary, Permanent };

    // Success; no reason, no reply code.
    Outcome() = default;
    static Outcome Success() { return Outcome(); }
    static Outcome Temporary(std::string reason, int replyCode = 0) {
        return Outcome(Kind::Temporary, replyCode, std::move(reason));
    }
    static Outcome Permanent(std::string reason, int replyCode = 0) {
        return Outcome(Kind::Permanent, replyCode, std::move(reason));
    }

    Kind Which() const { return kind_; }
    bool Ok() const { return kind_ == Kind::Success; }
    bool Failed() const { return kind_ != Kind::Success; }
    bool IsTemporary() const { return kind_ == Kind::Temporary; }
    bool IsPermanent() const { return kind_ == Kind::Permanent; }
    // The SMTP reply code that answers this outcome: 250 for a success, the failure's own
    // code, or 0 for a failure that named none.
    int ReplyCode() const { return kind_ == Kind::Success ? 250 : replyCode_; }
    // The reason in words; "" for a success.
    const std::string& Reason() const { return reason_; }

    // The same failure with its reason led by `context` and ": " ("alias file read failed: "
    // + "Permission denied"); a success stays as it is.
    Outcome Within(const std::string& context) const {
        if (Ok()) return *this;
        return Outcome(kind_, replyCode_, context + ": " + reason_);
    }

  private:
    Outcome(Kind kind, int replyCode, std::string reason)
        : kind_(kind), replyCode_(replyCode), reason_(std::move(reason)) {}

    Kind kind_ = Kind::Success;
    int replyCode_ = 0;
    std::string reason_;
};

// A value on success, otherwise the failure's Outcome.
template <typename T>
class [[nodiscard]] Result {
  public:
    Result(T value) : value_(std::move(value)) {}  // NOLINT: a value is a success
    // A failure; a success Outcome without a value counts as a permanent failure.
    Result(Outcome failure)  // NOLINT: so is a failure
        : outcome_(failure.Ok() ? Outcome::Permanent("no value") : std::move(failure)) {}

    bool Ok() const { return outcome_.Ok() && value_.has_value(); }
    const Outcome& Status() const { return outcome_; }
    // The value; only after Ok().
    const T& Value() const& { return *value_; }
    T& Value() & { return *value_; }
    T&& Value() && { return std::move(*value_); }

  private:
    Outcome outcome_;
    std::optional<T> value_;
};
