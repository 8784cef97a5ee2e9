// tolvane: the Brevlin mail server. Takes mail over SMTP, stores it in per-user folders below
// its device root, queues mail for other domains and serves stored mail over POP3.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/brevlin_version.h"
#include "common/device_root_option.h"

#include "server/log/log_level_option.h"
#include "server/log/syslog_client.h"
#include "server/support/client_networks.h"
#include "server/runtime/process_objects.h"
#include "server/runtime/setting_rules.h"
#include "server/runtime/version.h"
#include "server/core/config_check.h"
#include "server/core/dkim_setup.h"
#include "server/core/listener.h"
#include "server/core/server_main.h"

namespace {

// The caller picks the stream: stdout when --help asked for the text, stderr when it follows a
// message about a bad command line, so that normal output stays free of it.
void PrintUsage(FILE* to) {
    std::fputs(
        "Usage: tolvane [--root DIR] [--log-level N] [--check [--dns]]\n"
        "       tolvane [--root DIR] --dkim-keygen DOMAIN SELECTOR [--ed25519]\n"
        "\n"
        "Brevlin mail server: SMTP, local mailboxes, a queue for other domains, POP3.\n"
        "\n"
        "  --root DIR   the device root: the folder that holds tolvane/ (config.txt,\n"
        "               passwd.txt, local/, tmp/, queue/, popauth/). Default: the\n"
        "               environment variable TOLVANE_ROOT, else /var/lib/brevlin when\n"
        "               installed (PREFIX/lib/brevlin/), else the current folder.\n",
        to);
    // The description of --log-level comes from its own constant, printed between the two
    // literals; it has to end with a line break, or the --check entry would continue on its last
    // line.
    std::fputs(kLogLevelUsage, to);
    std::fputs(
        "  --check      read config.txt and the files it names, print the settings that\n"
        "               differ from the built-in values and every problem with its line;\n"
        "               exit status 0 when there is none, 1 otherwise; with DNSSERVER set\n"
        "               or --dns it also looks up the DKIM, SPF and DMARC records of the\n"
        "               DKIM key table's domains and names each missing or wrong one\n"
        "  --dkim-keygen DOMAIN SELECTOR [--ed25519]\n"
        "               write a DKIM signing key (RSA 2048, or Ed25519) to\n"
        "               \\tolvane\\dkim\\DOMAIN.SELECTOR.key, add it to the DKIMKEYS table\n"
        "               and print the DKIM, SPF and DMARC records to publish\n"
        "  --help       this text\n"
        "  --version    the version\n"
        "\n"
        "Settings are read from DIR/tolvane/config.txt. SIGINT or SIGTERM stops the server;\n"
        "SIGHUP re-reads config.txt and the files it names. A second start on the same\n"
        "root names the running server's process and ends at once with status 0. The exit\n"
        "status is 1 when a configured service cannot listen.\n",
        to);
}

}  // namespace

// The command line is read to its end before anything is set up, then one of three modes runs: key
// generation, the configuration check or the server. Status 2 stands for a command line that
// cannot be used; the other statuses come from the set-up or from the mode that ran.
int main(int argc, char** argv) {
    const char* rootOption = nullptr;
    int logLevel = kSeverityWarning;
    bool check = false;
    bool dns = false;
    const char* keygenDomain = nullptr;
    const char* keygenSelector = nullptr;
    bool ed25519 = false;
    // Words are handled from left to right, and --help and --version end the program as soon as
    // they are reached: "--help --bogus" prints the usage with status 0, while "--bogus --help"
    // ends with status 2.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            PrintUsage(stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::puts("tolvane (Brevlin) " BREVLIN_VERSION);
            return 0;
        }
        if (std::strcmp(argv[i], "--check") == 0) {
            check = true;
            continue;
        }
        if (std::strcmp(argv[i], "--dns") == 0) {
            dns = true;
            continue;
        }
        if (std::strcmp(argv[i], "--dkim-keygen") == 0) {
            // Both words must follow: with "tolvane --dkim-keygen example.org" argc is 3 and i is
            // 1, so 3 >= 3 refuses it; one more word makes argc 4 and passes.
            if (i + 2 >= argc) {
                std::fprintf(stderr, "tolvane: --dkim-keygen takes a domain and a selector\n\n");
                PrintUsage(stderr);
                return 2;
            }
            // Each ++i steps over a word used here, so the loop does not take the domain or the
            // selector for an option. The pointers refer to argv, which lasts as long as main.
            keygenDomain = argv[++i];
            keygenSelector = argv[++i];
            continue;
        }
        // Only noted here and read after the loop, so it may stand before or after --dkim-keygen.
        if (std::strcmp(argv[i], "--ed25519") == 0) {
            ed25519 = true;
            continue;
        }
        if (TakeRootOption(argc, argv, i, rootOption)) continue;
        const auto taken = TakeLogLevelOption(argc, argv, i, logLevel);
        if (taken == LogLevelArgument::Malformed) {
            std::fprintf(stderr, "tolvane: --log-level takes a severity from 0 to 7\n\n");
            PrintUsage(stderr);
            return 2;
        }
        // This parser is the last one asked, so a word that is not its own belongs to no option at
        // all. Whatever is neither Malformed nor Other was accepted, and the loop goes on.
        if (taken == LogLevelArgument::Other) {
            std::fprintf(stderr, "tolvane: unknown option '%s'\n\n", argv[i]);
            PrintUsage(stderr);
            return 2;
        }
    }

    // Done only now because a later --log-level may still change the level during the loop, and
    // before the device root is installed, so that lines logged from here on can be mirrored.
    SyslogClient::MirrorToStandardError("tolvane", logLevel);
    // rundle, started by this server, mirrors the same lines (its own --log-level aside).
    if (!PassLogLevelToPrograms(logLevel)) {
        // Not fatal: the server goes on with its own level, which is already in force.
        std::fprintf(stderr, "tolvane: the log level cannot be passed on to rundle\n");
    }

    if (!InstallDeviceRoot("tolvane", rootOption)) return 1;

    // RELAYCLIENTS is judged by the parser of the relay rules, like the other settings.
    InstallNetworkListCheck(&MalformedClientEntries);
    // Lives until main returns, so its destructor runs on each plain return below; the end of main
    // avoids that when threads were given up on.
    ProcessObjects objects;
    // Comes first, so key generation wins over --check and --dns when they are given together.
    if (keygenDomain != nullptr) {
        return RunDkimKeygen(keygenDomain, keygenSelector, ed25519, stdout, stderr);
    }
    // Tested after the loop because --dns may stand before --check on the command line.
    if (dns && !check) {
        std::fprintf(stderr, "tolvane: --dns goes with --check\n\n");
        PrintUsage(stderr);
        return 2;
    }
    if (check) return RunConfigCheck(stdout, dns);
    // The status is kept rather than returned at once, since the count of given-up threads is
    // final only after the listeners have been stopped.
    const int code = ServerMain();
    // A worker or listener that did not stop in time was given up on and may still run;
    // it uses the process-wide objects, so they must not be destroyed under it.
    if (GivenUpThreadCount() != 0) {
        // _Exit runs no destructors or exit handlers and need not flush stdio buffers, so pending
        // output is written out first.
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return code;
}
