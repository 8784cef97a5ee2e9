// Config: the settings as typed values, made once from a settings table (config.txt over the
// built-in values) at start and at each reload, and never changed afterwards. Whatever runs
// holds a std::shared_ptr<const Config> (process_objects.h hands out the current one) and
// reads its fields: no setting is looked up by its key after the Config is made. A key that
// is unset (absent, or given empty) takes its value from the schema (setting_schema.h); the
// fields say where being unset means something of its own. Immutable; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/runtime/host_and_port.h"

class KeyValueTable;

struct Config {
    using Seconds = std::chrono::duration<uint32_t>;

    // Folders (ending with a separator) and files, as written in config.txt (device form).
    std::string homeDir;          // HOMEDIR
    std::string tmpDir;           // TMPDIR
    std::string queueDir;         // QUEUEDIR
    std::string popAuthDir;       // POPAUTHDIR
    std::string rcptHosts;        // RCPTHOSTS
    std::string badMailFrom;      // BADMAILFROM
    std::string passwdFile;       // PASSWDFILE
    std::string senderAddresses;  // SENDERADDRESSES
    std::string dkimKeys;         // DKIMKEYS
    std::string tlsCertFile;      // TLSCERTFILE ("": no TLS)
    std::string tlsKeyFile;       // TLSKEYFILE
    std::string relayCaFile;      // RELAYCAFILE ("": the system's trust store)

    std::string me;  // ME, never empty ("localhost" when given empty)

    // Timers and time limits (0: off, where the key's documentation says so).
    Seconds cleanupTimer{};        // CLEANUPTIMER
    Seconds sendmailRoundTimer{};  // SENDMAILROUNDTIMER
    Seconds queueLifetime{};       // QUEUELIFETIME
    Seconds popAuthTimeout{};      // POPAUTHTIMEOUT
    Seconds dnsQueryTimeout{};     // DNSQUERYTIMEOUT
    Seconds smtpdTimeout{};        // SMTPDTIMEOUT
    Seconds smtpSessionLimit{};    // SMTPSESSIONLIMIT
    Seconds smtpNoMailLimit{};     // SMTPNOMAILLIMIT
    Seconds pop3SessionLimit{};    // POP3SESSIONLIMIT
    Seconds authFailWindow{};      // AUTHFAILWINDOW
    Seconds dnsTimeout{};          // DNSTIMEOUT (at least 1)
    Seconds retryInterval{};       // RETRYINTERVAL
    Seconds remoteSmtpTimeout{};   // REMOTESMTPTIMEOUT (at least 1)

    // Listeners.
    unsigned short smtpPort = 0;        // SMTPPORT
    unsigned short pop3Port = 0;        // POP3PORT
    unsigned short smtpsPort = 0;       // SMTPSPORT (0: none)
    unsigned short pop3sPort = 0;       // POP3SPORT (0: none)
    unsigned short submissionPort = 0;  // SUBMISSIONPORT (0: none)
    uint32_t smtpServers = 0;           // SMTPSERVERS
    uint32_t pop3Servers = 0;           // POP3SERVERS
    // LISTENADDRESS split (SplitListenAddresses: the wildcard pair when unset), and whether
    // config.txt named any address.
    std::vector<std::string> listenAddresses;
    bool listenAddressGiven = false;
    // MAXCLIENTCONNECTIONS; unset optional: auto (a quarter of the pool).
    std::optional<uint32_t> maxClientConnections;

    // SMTP.
    uint32_t maxMailSize = 0;       // MAXMAILSIZE, bytes (at least 65536)
    uint32_t storageWatermark = 0;  // STRAGEWATERMARK, bytes (0: off)
    uint32_t memoryWatermark = 0;   // MEMORYWATERMARK, bytes
    uint32_t maxRecipients = 0;     // MAXRECIPIENTS (0: no limit)
    bool authPlain = false;         // UseSMTPAuthPlain
    bool authLogin = false;         // UseSMTPAuthLogin
    bool authCramMd5 = false;       // UseSMTPAuthCramMD5
    bool popBeforeSmtp = false;     // POPBEFORESMTP
    // RELAYCLIENTS as written (client_networks.h reads it); the loopback networks when
    // unset, none when given empty.
    std::string relayClients;
    bool headerFromUnsigned = false;  // HEADERFROMPOLICY unsigned (else refuse)
    // TLSREQUIREDFORPLAIN; unset optional: Yes exactly when a certificate is loaded.
    std::optional<bool> tlsRequiredForPlain;
    bool mailAuth = false;       // MAILAUTH
    bool dmarcEnforce = false;   // DMARCPOLICY enforce (else record)
    bool spfRejectFail = false;  // SPFPOLICY reject-fail (else record)

    // POP3 and logins.
    bool useApopOnly = false;    // USEAPOPONLY
    uint32_t authFailLimit = 0;  // AUTHFAILLIMIT (0: off)
    uint32_t authFailRate = 0;   // AUTHFAILRATE (0: no limit)

    // The log datagrams: SYSLOGPORT (unset optional: 514; 0: "off", none sent) and
    // SYSLOGLEVEL, the least severe level sent.
    std::optional<unsigned short> syslogPort;
    unsigned syslogLevel = 7;

    // sendmail: SENDMAILTRUSTEDUSERS; unset optional: root and brevlin.
    std::optional<std::string> sendmailTrustedUsers;

    // Name server (DNSSERVER, port 53 unless given); unset optional: the system's.
    std::optional<HostAndPort> dnsServer;

    // rundle.
    std::optional<HostAndPort> relayHost;      // RELAYHOST (port 25 unless given)
    std::string relayUser;                     // RELAYUSER
    std::string relayPassword;                 // RELAYPASSWORD: a secret, never logged
    bool relayTls = true;                      // RELAYTLS
    std::optional<bool> relayImplicitTls;      // RELAYIMPLICITTLS; unset: Yes on port 465
    unsigned short remoteSmtpPort = 25;        // REMOTESMTPPORT
    uint32_t remoteConcurrency = 0;            // REMOTECONCURRENCY (1-500)
    uint32_t remoteHostConcurrency = 0;        // REMOTEHOSTCONCURRENCY (1-500)
    uint32_t remoteMessagesPerConnection = 0;  // REMOTEMESSAGESPERCONNECTION (at least 1)

    // The keys whose value in the table their kind could not read (taken as unset). The
    // settings table never stores such a value from config.txt; a program may still refuse
    // to run on one rather than run without it.
    std::vector<std::string> unreadableKeys;
    bool Unreadable(const char* key) const;
};

// The Config of `settings`. A value the table holds that its key's kind cannot read (the
// settings table never stores one from config.txt) counts as unset and is listed in
// unreadableKeys. `keysRead`, when given,
// gets every key the Config was made from, in the order read.
std::shared_ptr<const Config> MakeConfig(const KeyValueTable& settings,
                                         std::vector<const char*>* keysRead = nullptr);
