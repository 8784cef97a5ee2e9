// SmtpTurn: what handling one line of an SMTP conversation left behind: the reply code sent
// for it (0 when none was sent) and whether the conversation goes on. A turn ends the
// conversation after a closing reply (221, 421) and when a reply could not be sent (the
// client is gone); every other turn lets it go on, including the refusals (4xx, 5xx), which
// the session logs as reject lines. Failures of the steps behind a turn (delivery, the
// message checks) are Outcomes (common/outcome.h); a turn only says what the client heard.
// A plain value.
#pragma once

class [[nodiscard]] SmtpTurn {
  public:
    // A reply with `code` went out; the conversation goes on.
    static SmtpTurn Sent(int code) { return SmtpTurn(code, true); }
    // Nothing was sent (a message line taken, a step of an exchange); the conversation goes
    // on.
    static SmtpTurn Quiet() { return SmtpTurn(0, true); }
    // The conversation ends: after a closing reply with `code`, or (0) because a reply could
    // not be sent.
    static SmtpTurn End(int code = 0) { return SmtpTurn(code, false); }

    // The reply code sent; 0 when none was.
    int Code() const { return code_; }
    bool GoesOn() const { return goesOn_; }
    // True when a refusal (4xx or 5xx) went out.
    bool Refused() const { return code_ >= 400; }

  private:
    SmtpTurn(int code, bool goesOn) : code_(code), goesOn_(goesOn) {}

    int code_;
    bool goesOn_;
};
