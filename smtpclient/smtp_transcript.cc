/*
 * Joins prefix, direction arrow and text into a single log call; an Event gets no arrow, and Line
 * does not ask Wants itself.
 */
#include "smtpclient/smtp_transcript.h"

#include "server/log/syslog_client.h"

bool SyslogTranscript::Wants(unsigned severity) const { return SyslogClient::Logs(severity); }

void SyslogTranscript::Line(Kind kind, const std::string& prefix, const std::string& text,
                            unsigned severity) {
    const char* direction = kind == Kind::Sent ? "-> " : kind == Kind::Received ? "<- " : "";
    log_.Log((prefix + direction + text).c_str(), severity);
}
