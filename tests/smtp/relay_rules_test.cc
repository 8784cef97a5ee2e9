// Who may relay on port 25, as the session decides it: every gate (none, SMTP AUTH,
// POP-before-SMTP, RELAYCLIENTS) against every kind of recipient (local user, accepted
// domain, other domain), under every combination of POPBEFORESMTP and the AUTH switches.
// Mail for a local user or an accepted domain is taken from anyone; mail for another domain
// only through a gate, and no setting opens relaying by itself. The session runs on a
// loopback TCP connection, so that it sees the client's address as it does in the server;
// the submission ports' rules (a login before MAIL) are shown against the real server.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/base64.h"
#include "common/key_value_file.h"
#include "common/string_routines.h"

#include "server/support/md5.h"
#include "server/runtime/process_objects.h"
#include "server/runtime/server_settings.h"
#include "server/accounts/pop_before_smtp.h"
#include "server/smtp/smtp_session.h"

#include "fixtures/changed_setting.h"
#include "fixtures/loopback_connection.h"
#include "fixtures/temp_device_root.h"

namespace {

const std::string kRefused = "550 POP3 auth first before RCPT.";
const char* const kListedClient = "127.0.0.2";     // RELAYCLIENTS names it alone
const char* const kNotListedClient = "127.0.0.1";  // loopback, but not listed here

enum class Gate { None, Auth, Pop, RelayClients };
enum class Auth { AllNo, Plain, CramMd5 };

struct Recipients {
    std::string local, accepted, other;
    bool operator==(const Recipients&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Recipients& r) {
    return out << "{local: " << r.local << ", accepted: " << r.accepted << ", other: " << r.other
               << "}";
}

class RelayRules : public TempServerRoot {
  protected:
    void SetUp() override {
        TempServerRoot::SetUp();
        MakeFolder("tolvane/local/bob");
        MakeFolder("tolvane/popauth");
        WriteHost("tolvane/passwd.txt", "bob pw\r\n");
        kept_.Keep({"HOMEDIR", "PASSWDFILE", "POPAUTHDIR", "POPBEFORESMTP", "RELAYCLIENTS",
                    "MAILAUTH", "TLSREQUIREDFORPLAIN", "UseSMTPAuthPlain", "UseSMTPAuthLogin",
                    "UseSMTPAuthCramMD5"});
        SetSetting("HOMEDIR", "\\tolvane\\local\\");
        SetSetting("PASSWDFILE", "\\tolvane\\passwd.txt");
        SetSetting("POPAUTHDIR", "\\tolvane\\popauth\\");
        SetSetting("RELAYCLIENTS", kListedClient);
        SetSetting("MAILAUTH", "Off");  // no name server is asked
        SetSetting("TLSREQUIREDFORPLAIN", "No");
        RcptHosts().Set("accepted.example", "");
    }

    void TearDown() override {
        RcptHosts().Remove("accepted.example");
        kept_.Restore();
        TempServerRoot::TearDown();
    }

    void UseAuth(Auth auth) {
        SetSetting("UseSMTPAuthPlain", auth == Auth::Plain ? "Yes" : "No");
        SetSetting("UseSMTPAuthLogin", "No");
        SetSetting("UseSMTPAuthCramMD5", auth == Auth::CramMd5 ? "Yes" : "No");
    }

    // A session serving a TCP connection from `source` over loopback; `client` is the other
    // end. Both close with the conversation.
    struct Conversation {
        SmtpSession session{nullptr};
        int client = -1;
        ~Conversation() {
            if (client >= 0) close(client);
        }

        // Sends one line to the session and returns the last line of its reply.
        std::string Command(const std::string& text) {
            char line[1000] = {};
            std::strncpy(line, text.c_str(), SmtpSession::kCommandLineMax);
            EXPECT_TRUE(session.Dispatch(line).GoesOn()) << text;
            std::string reply;
            for (;;) {
                std::string one;
                char c = 0;
                while (read(client, &c, 1) == 1 && c != '\n') one += c;
                if (!one.empty() && one.back() == '\r') one.pop_back();
                reply = one;
                if (one.size() < 4 || one[3] != '-') return reply;
            }
        }
    };

    static void Open(Conversation& conversation, const char* source) {
        LoopbackConnection connection;
        ASSERT_TRUE(ConnectOverLoopback(source, connection)) << source;
        conversation.client = connection.client;
        conversation.session.SetHandle(connection.served);  // the session owns and closes it
    }

    // Logs in as bob with the mechanism the settings enable; with none enabled, shows that
    // AUTH is refused.
    static void LogIn(Conversation& c, Auth auth) {
        if (auth == Auth::AllNo) {
            EXPECT_EQ(c.Command("AUTH PLAIN " + Base64(std::string("\0bob\0pw", 7))),
                      "504 Command parameter not implemented");
            return;
        }
        std::string reply;
        if (auth == Auth::Plain) {
            reply = c.Command("AUTH PLAIN " + Base64(std::string("\0bob\0pw", 7)));
        } else {
            const std::string challenge = Unbase64(c.Command("AUTH CRAM-MD5").substr(4));
            uint8_t digest[kMd5DigestSize];
            HmacMd5(challenge.data(), challenge.size(), "pw", 2, digest);
            char hex[kMd5HexSize];
            Md5DigestToHex(digest, hex);
            reply = c.Command(Base64(std::string("bob ") + hex));
        }
        EXPECT_EQ(reply, "235 Authentication successful");
    }

    // The RCPT reply for each kind of recipient in one conversation through `gate`.
    Recipients Through(Gate gate, Auth auth) {
        Conversation c;
        Open(c, gate == Gate::RelayClients ? kListedClient : kNotListedClient);
        if (::testing::Test::HasFatalFailure()) return {};
        EXPECT_EQ(c.Command("EHLO client.example").substr(0, 4), "250 ");
        if (gate == Gate::Auth) LogIn(c, auth);
        EXPECT_EQ(c.Command("MAIL FROM:<sender@example.org>").substr(0, 4), "250 ");
        return {c.Command("RCPT TO:<bob@localhost>"), c.Command("RCPT TO:<x@accepted.example>"),
                c.Command("RCPT TO:<x@elsewhere.org>")};
    }

    static std::string Base64(const std::string& bytes) {
        std::string out;
        char* text = Base64EncodeBytes(bytes.data(), bytes.size());
        if (text != nullptr) out = text;
        StrFree(text);
        return out;
    }
    // A decoded text (padding decodes to NUL bytes, which end it).
    static std::string Unbase64(std::string text) {
        const char* decoded = Base64Decode(text.data());
        return decoded != nullptr ? std::string(decoded) : std::string();
    }

    SettingsKept kept_;
};

TEST_F(RelayRules, OnlyAGateOpensOtherDomainsAndNoSettingOpensOneByItself) {
    const char* const pops[] = {"On", "Off"};
    const Auth auths[] = {Auth::AllNo, Auth::Plain, Auth::CramMd5};
    const Gate gates[] = {Gate::None, Gate::Auth, Gate::Pop, Gate::RelayClients};
    for (const char* pop : pops) {
        for (Auth auth : auths) {
            SetSetting("POPBEFORESMTP", pop);
            UseAuth(auth);
            for (Gate gate : gates) {
                // A POP3 login from 127.0.0.1 just before, forgotten afterwards: its record
                // would open the gate for the other conversations from that address.
                if (gate == Gate::Pop) {
                    PopBeforeSmtp records;
                    ASSERT_TRUE(records.Record("\\tolvane\\popauth\\", kNotListedClient).Ok());
                }
                const bool mayRelay = (gate == Gate::Auth && auth != Auth::AllNo) ||
                                      (gate == Gate::Pop && std::strcmp(pop, "On") == 0) ||
                                      gate == Gate::RelayClients;
                const Recipients want{"250 ok", "250 ok", mayRelay ? "250 ok" : kRefused};
                EXPECT_EQ(Through(gate, auth), want)
                    << "POPBEFORESMTP " << pop << ", auth " << static_cast<int>(auth) << ", gate "
                    << static_cast<int>(gate);
                for (const std::string& name : Names(Host("tolvane/popauth"))) {
                    std::remove((Host("tolvane/popauth") + "/" + name).c_str());
                }
            }
        }
    }
}

TEST_F(RelayRules, RelayClientsListsAddressesAndNetworks) {
    SetSetting("POPBEFORESMTP", "Off");
    UseAuth(Auth::AllNo);
    struct Row {
        const char* relayClients;  // null: not set, the built-in loopback list
        std::string want;          // for x@elsewhere.org from 127.0.0.1
    };
    const Row rows[] = {
        {nullptr, "250 ok"},  // the built-in list: loopback, so local programs can send
        {"", kRefused},       // set empty: nobody
        {"192.0.2.0/24, 2001:db8::/32", kRefused},
        {"127.0.0.1", "250 ok"},
        {"10.0.0.0/8, 127.0.0.0/30", "250 ok"},
    };
    for (const Row& row : rows) {
        if (row.relayClients == nullptr) {
            RemoveSetting("RELAYCLIENTS");
        } else {
            SetSetting("RELAYCLIENTS", row.relayClients);
        }
        EXPECT_EQ(Through(Gate::None, Auth::AllNo).other, row.want)
            << (row.relayClients ? row.relayClients : "(built in)");
    }
}

}  // namespace
