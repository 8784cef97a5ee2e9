// SMTP authentication (RFC 4954): AUTH with the mechanisms PLAIN (with or without an
// initial response), LOGIN and CRAM-MD5 (RFC 2195), each switched on by its own setting.
// Credentials are checked against the password file; a success lets RCPT take remote recipients.
#include "server/smtp/smtp_session.h"

// standard
#include <cstdio>
#include <cstring>

// platform
#include "platform/clock.h"

// common
#include "common/grow_buffer.h"
#include "common/string_routines.h"

// server
#include "common/base64.h"

#include "server/accounts/login_throttle.h"
#include "server/accounts/password_file.h"

// this subsystem
#include "server/runtime/config.h"
#include "server/runtime/process_objects.h"
#include "server/smtp/auth_plain.h"
#include "server/smtp/smtp_settings.h"

namespace {

// The two AUTH LOGIN prompts, "Username:" and "Password:" in base64.
constexpr char kUserNamePrompt[] = "VXNlcm5hbWU6";
constexpr char kPasswordPrompt[] = "UGFzc3dvcmQ6";

// Overwrites a text that held a secret, so it does not linger in memory.
void Wipe(char* text, size_t size) { explicit_bzero(text, size); }

}  // namespace

SmtpTurn SmtpSession::CommandAuth(char* line) {
    if (authenticated_ != 0) return Reply(503);
    challenge_.reset();
    loginUser_[0] = 0;
    loginAwaitingPassword_ = false;

    // A missing word stays empty; a longer one is cut and then matches nothing.
    char mechanism[64] = {};
    LineConnection::GetWord(line, mechanism, sizeof mechanism - 1, 0);

    const bool cramMd5 = StrICmp(mechanism, "CRAM-MD5") == 0 && CurrentConfig().authCramMd5;
    const bool plain = StrICmp(mechanism, "PLAIN") == 0 && CurrentConfig().authPlain;
    const bool login = StrICmp(mechanism, "LOGIN") == 0 && CurrentConfig().authLogin;
    // RFC 4954 section 6: the login would cross the network unprotected. On a submission
    // port, and while TLSREQUIREDFORPLAIN holds, no mechanism is taken before TLS.
    if ((cramMd5 || plain || login) && !LoginPermitted()) {
        return Reply(538, "5.7.11 Encryption required for requested authentication mechanism");
    }

    authMethod_ = cramMd5 ? "CRAM-MD5" : plain ? "PLAIN" : login ? "LOGIN" : "";
    if (cramMd5) {
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "<%u.%u@", platform::CurrentProcessId(),
                      platform::TickCount());
        GrowBuffer text;
        if (text.AppendText(stamp) == 0 || text.AppendText(SmtpMe()) == 0 ||
            text.AppendText(">") == 0) {
            return Reply(451);
        }
        challenge_.reset(Base64Encode(text.Data()));
        if (!challenge_) return Reply(451);
        mode_ = SmtpMode::AuthCramMd5;
        return Reply(334, challenge_.get());
    }

    if (plain) {
        char response[288] = {};
        if (LineConnection::GetWord(line, response, 256, 1) == 0 || response[0] == 0) {
            // No initial response: an empty challenge asks for it on the next line.
            mode_ = SmtpMode::AuthPlain;
            return Reply(334, "");
        }
        return CheckPlainResponse(response, sizeof response);
    }

    if (login) {
        mode_ = SmtpMode::AuthLogin;
        // An initial response (RFC 4954) is the user name: clients such as Python's
        // smtplib send it and then answer the next prompt with the password.
        char initial[288] = {};
        if (LineConnection::GetWord(line, initial, 256, 1) != 0 && initial[0] != 0) {
            Base64Decode(initial);
            StrCopyN(loginUser_, initial, kLoginUserMax);
            loginUser_[kLoginUserMax] = 0;
            loginAwaitingPassword_ = true;
            return Reply(334, kPasswordPrompt);
        }
        return Reply(334, kUserNamePrompt);
    }

    return Reply(504);
}

SmtpTurn SmtpSession::AuthPlainLine(char* line) {
    mode_ = SmtpMode::Command;
    if (StrCmp(line, "*") == 0) return Reply(501);  // the client cancels
    // The response is one base64 word, as it would have stood on the AUTH line.
    char response[288] = {};
    const size_t length = StrLen(line);
    const bool fits = length <= 256;
    if (fits) StrCopy(response, line);
    Wipe(line, length);
    if (!fits) return Reply(535);
    return CheckPlainResponse(response, sizeof response);
}

SmtpTurn SmtpSession::CheckPlainResponse(char* response, size_t size) {
    size_t length = 0;
    Base64Decode(response, length);
    const char* user = nullptr;
    const char* password = nullptr;
    const bool split = SplitPlainMessage(response, length + 1, &user, &password);
    char shownUser[kLoginUserMax + 1] = {};
    if (split) StrCopyN(shownUser, user, kLoginUserMax);
    SmtpTurn result = SmtpTurn::End();
    if (LoginShutOut(shownUser, result)) {
        Wipe(response, size);
        return result;
    }
    bool valid = split && PasswordFile().CheckPassword(user, password);
    Wipe(response, size);
    if (!valid) return AnswerLoginFailure(shownUser);
    return AcceptLogin(nullptr, shownUser);
}

SmtpTurn SmtpSession::AuthLoginLine(char* line) {
    if (!loginAwaitingPassword_) {
        Base64Decode(line);
        StrCopyN(loginUser_, line, kLoginUserMax);
        loginUser_[kLoginUserMax] = 0;
        loginAwaitingPassword_ = true;
        return Reply(334, kPasswordPrompt);
    }

    mode_ = SmtpMode::Command;
    loginAwaitingPassword_ = false;
    Base64Decode(line);
    size_t passwordLength = StrLen(line);
    SmtpTurn result = SmtpTurn::End();
    if (LoginShutOut(loginUser_, result)) {
        Wipe(line, passwordLength);
        loginUser_[0] = 0;
        return result;
    }
    bool valid = passwordLength <= static_cast<size_t>(kLoginUserMax) &&
                 PasswordFile().CheckPassword(loginUser_, line);
    Wipe(line, passwordLength);
    if (!valid) {
        result = AnswerLoginFailure(loginUser_);
        loginUser_[0] = 0;
        return result;
    }
    return AcceptLogin(loginUser_, loginUser_);
}

SmtpTurn SmtpSession::AcceptLogin(const char* loggedUser, const char* user) {
    char client[kAddressTextMax];
    if (PeerAddress(client, sizeof client)) LoginSucceeded(client, user);
    if (loggedUser != nullptr) {
        GrowBuffer message;
        if (message.AppendText(loggedUser) != 0 && message.AppendText(" logged in.") != 0) {
            log_.Log(message.Data(), kSeverityInfo);
        }
    }
    LogLogin(user, true);
    // Copied before loginUser_, which `user` may be, is cleared.
    StrCopyN(authUser_, user != nullptr ? user : "", kLoginUserMax);
    authUser_[kLoginUserMax] = 0;
    loginUser_[0] = 0;
    authenticated_ = 1;
    return Reply(235);
}

SmtpTurn SmtpSession::AuthCramMd5Line(char* line) {
    mode_ = SmtpMode::Command;
    if (!challenge_) return Reply(451);
    // The client cancels; the challenge stays until the next AUTH or reset drops it.
    if (StrCmp(line, "*") == 0) return Reply(501);

    char user[kLoginUserMax + 1] = {};
    const bool valid = PasswordFile().CheckCramMd5(line, challenge_.get(), user, sizeof user);
    // The check has left the decoded response in the line: the user name and the digest.
    char claimed[kLoginUserMax + 1] = {};
    LineConnection::GetWord(line, claimed, kLoginUserMax, -1);
    SmtpTurn result = SmtpTurn::End();
    if (LoginShutOut(claimed, result)) {
        challenge_.reset();
        return result;
    }
    if (valid) {
        challenge_.reset();
        return AcceptLogin(user, user);
    }

    loginUser_[0] = 0;
    char client[kAddressTextMax];
    PeerAddress(client, sizeof client);
    char failed[kAddressTextMax + 24];
    std::snprintf(failed, sizeof failed, "SMTP-AUTH failed(%s).", client);
    log_.Log(failed, kSeverityWarning);
    // The decoded response (user name and digest) stays out of the log: with the challenge
    // it would let the password be found by trying words offline.
    Wipe(line, StrLen(line));
    challenge_.reset();
    (void)AnswerLoginFailure(claimed);
    return SmtpTurn::End(535);
}

bool SmtpSession::LoginShutOut(const char* user, SmtpTurn& result) {
    char client[kAddressTextMax];
    const bool known = PeerAddress(client, sizeof client);
    LoginVerdict verdict = LoginAllowed("SMTP", known ? client : "", user);
    if (!verdict.refused) return false;
    log_.Log(verdict.logLine.c_str(), kSeverityWarning);
    LogLogin(user, false);
    PauseUnlessStopped(verdict.delayMs);
    result = Reply(535);
    return true;
}

SmtpTurn SmtpSession::AnswerLoginFailure(const char* user) {
    char client[kAddressTextMax];
    const bool known = PeerAddress(client, sizeof client);
    LoginVerdict verdict = LoginFailed("SMTP", known ? client : "", user);
    log_.Log(verdict.logLine.c_str(), kSeverityWarning);
    LogLogin(user, false);
    PauseUnlessStopped(verdict.delayMs);
    return Reply(535);
}
