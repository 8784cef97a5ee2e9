// SmtpTranscript: where an SMTP client's conversation is written down: each line sent, each
// line received (printable text only, credentials already blanked out) and the events in
// between (connected, TLS started, a connect that failed), with the syslog severity each
// has. Remote delivery keeps it in the server's log (SyslogTranscript); sendmail -v shows
// the lines on standard error. Called on the client's thread.
#pragma once

#include <string>

class SyslogClient;

class SmtpTranscript {
  public:
    enum class Kind { Sent, Received, Event };

    virtual ~SmtpTranscript() = default;
    // True when a line of `severity` is kept at all: a caller that builds a line at some
    // cost asks first.
    virtual bool Wants(unsigned severity) const = 0;
    // One line; `prefix` ("ID: " of the message the conversation carries, or "") goes in
    // front of it where the transcript names messages.
    virtual void Line(Kind kind, const std::string& prefix, const std::string& text,
                      unsigned severity) = 0;
};

// The transcript in the server's log: "ID: -> MAIL FROM:<a@b>", "ID: <- 250 ok", and the
// events as they are, each at its severity.
class SyslogTranscript : public SmtpTranscript {
  public:
    // `log` must outlive the transcript.
    explicit SyslogTranscript(SyslogClient& log) : log_(log) {}
    bool Wants(unsigned severity) const override;
    void Line(Kind kind, const std::string& prefix, const std::string& text,
              unsigned severity) override;

  private:
    SyslogClient& log_;
};
