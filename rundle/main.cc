// rundle: the Brevlin remote-delivery program. The mail server leaves mail for other
// domains in its queue folder and starts rundle from its own folder: without an argument
// at every send round, with the spool path of a message just queued otherwise. rundle
// sends each queued message on over SMTP and keeps what cannot be sent yet for a retry.
#include <cstdio>
#include <cstring>
#include <string>

#include "common/brevlin_version.h"
#include "common/device_root_option.h"
#include "common/log_events.h"

#include "server/log/log_level_option.h"
#include "server/log/syslog_client.h"
#include "server/log/syslog_port_setting.h"
#include "server/support/client_networks.h"
#include "server/runtime/config.h"
#include "server/runtime/process_objects.h"
#include "server/runtime/server_settings.h"
#include "server/runtime/setting_rules.h"

#include "rundle/queue_run.h"
#include "rundle/queue_tool_command.h"
#include "rundle/remote_settings.h"
#include "rundle/settings_check.h"

namespace {

// The caller picks the stream: standard output when help was asked for, standard error after a
// mistake. The shared log level text is printed between two parts, and the second part begins with
// a line that continues it. Nothing ties this text to the parsing in main, so a new option must be
// added in both places.
void PrintUsage(FILE* to) {
    std::fputs(
        "Usage: rundle [--root DIR] [--log-level N] [PATH]\n"
        "       rundle [--root DIR] --list | --flush\n"
        "       rundle [--root DIR] --delete ID|ALL | --hold ID|ALL | --release ID|ALL\n"
        "       rundle [--root DIR] --delete-from ADDRESS | --delete-to ADDRESS\n"
        "       rundle [--root DIR] --check\n"
        "\n"
        "Brevlin remote delivery: sends the messages that tolvane queued for other\n"
        "domains. With PATH (the spool path of a message, as the server passes it) that\n"
        "message is tried first; then every queue entry that is due.\n"
        "\n"
        "  --root DIR      the device root (as for tolvane). Default: the environment\n"
        "                  variable TOLVANE_ROOT, else /var/lib/brevlin when installed\n"
        "                  (PREFIX/lib/brevlin/), else the current folder.\n"
        "  --list          print the queue: each entry with its age, size and sender, each\n"
        "                  recipient with its next try and last error\n"
        "  --flush         try every entry now, whatever its retry time\n"
        "  --delete ID     remove an entry (its id as the log writes it, or its name as\n"
        "                  --list shows it; ALL: every entry); no bounce is sent\n"
        "  --delete-from ADDRESS\n"
        "                  remove every entry from that sender (\"<>\": bounces)\n"
        "  --delete-to ADDRESS\n"
        "                  remove that recipient from every entry; an entry left with no\n"
        "                  recipient goes\n"
        "  --hold ID       keep an entry (ALL: every entry) from delivery until released;\n"
        "                  held time does not count against QUEUELIFETIME\n"
        "  --release ID    release a held entry (ALL: every one); it is due at once\n"
        "  --check         check config.txt by the rules tolvane --check uses, the queue\n"
        "                  folder and, with RELAYHOST, that the relay host greets within\n"
        "                  5 s; exit status 0 when there is no problem, 1 otherwise\n",
        to);
    std::fputs(kLogLevelUsage, to);
    std::fputs(
        "               (started by tolvane: the server's level, from TOLVANE_LOG_LEVEL)\n"
        "  --help          this text\n"
        "  --version       the version\n"
        "\n"
        "Settings come from DIR/tolvane/config.txt; see the README for RELAYHOST,\n"
        "RELAYUSER, RELAYPASSWORD, RELAYIMPLICITTLS, DNSSERVER, REMOTESMTPPORT, RETRYINTERVAL,\n"
        "REMOTECONCURRENCY, REMOTEHOSTCONCURRENCY and REMOTEMESSAGESPERCONNECTION.\n",
        to);
}

}  // namespace

// Reads all arguments first, then sets up the log, the root and the process objects, and at last
// does one of three jobs: the check, a queue tool or a queue run. The exit status is 2 for a wrong
// command line and 1 when the set-up, the settings or the run fails; the check and the queue tools
// return their own.
int main(int argc, char** argv) {
    const char* rootOption = nullptr;
    const char* firstPath = nullptr;
    // Started by tolvane: the server's level, so its lines go where the server's go.
    int logLevel = InheritedLogLevel(kSeverityWarning);
    QueueTool tool = QueueTool::None;
    const char* toolArgument = nullptr;
    bool check = false;
    for (int i = 1; i < argc; ++i) {
        // Help and version act as soon as they are met, so later arguments are not looked at,
        // while a mistake before them has already ended the program.
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            PrintUsage(stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::puts("rundle (Brevlin) " BREVLIN_VERSION);
            return 0;
        }
        if (std::strcmp(argv[i], "--check") == 0) {
            // Just noted here, because a --root further on must still be read before the check can
            // start.
            check = true;
            continue;
        }
        // Fresh for each argument, while `tool` lasts over the whole loop; comparing the two below
        // is what finds a second tool.
        QueueTool chosen = QueueTool::None;
        if (std::strcmp(argv[i], "--list") == 0) {
            chosen = QueueTool::List;
        } else if (std::strcmp(argv[i], "--flush") == 0) {
            chosen = QueueTool::Flush;
        } else {
            static const struct {
                const char* option;
                QueueTool tool;
                // Completes the message for a missing value, as in "rundle: --hold needs a queue
                // entry id or ALL".
                const char* needs;
            } kWithArgument[] = {
                {"--delete", QueueTool::Delete, "a queue entry id or ALL"},
                {"--delete-from", QueueTool::DeleteFrom, "a sender address"},
                {"--delete-to", QueueTool::DeleteTo, "a recipient address"},
                {"--hold", QueueTool::Hold, "a queue entry id or ALL"},
                {"--release", QueueTool::Release, "a queue entry id or ALL"},
            };
            for (const auto& o : kWithArgument) {
                if (std::strcmp(argv[i], o.option) != 0) continue;
                if (i + 1 >= argc) {
                    std::fprintf(stderr, "rundle: %s needs %s\n", o.option, o.needs);
                    return 2;
                }
                chosen = o.tool;
                toolArgument = argv[++i];
            }
        }
        if (chosen != QueueTool::None) {
            // Giving the same tool twice is refused as well, as there is room for one
            // `toolArgument`.
            if (tool != QueueTool::None) {
                std::fprintf(stderr, "rundle: give one queue tool at a time\n\n");
                PrintUsage(stderr);
                return 2;
            }
            tool = chosen;
            continue;
        }
        // The shared options must be tried before the test for unknown ones below, which would
        // otherwise reject --root and --log-level for their two dashes.
        if (TakeRootOption(argc, argv, i, rootOption)) continue;
        const auto taken = TakeLogLevelOption(argc, argv, i, logLevel);
        // A malformed level ends the program, a good one goes on to the next argument, and any
        // other result means that this was not the log level option.
        if (taken == LogLevelArgument::Malformed) {
            std::fprintf(stderr, "rundle: --log-level takes a severity from 0 to 7\n\n");
            PrintUsage(stderr);
            return 2;
        }
        if (taken == LogLevelArgument::Taken) continue;
        // The second character is read only after the first proved to be a dash, so an empty
        // argument is not read past its end. An argument with a single dash that nothing above
        // took is treated as a message path.
        if (argv[i][0] == '-' && argv[i][1] == '-') {
            std::fprintf(stderr, "rundle: unknown option '%s'\n\n", argv[i]);
            PrintUsage(stderr);
            return 2;
        }
        if (firstPath != nullptr) {
            std::fprintf(stderr, "rundle: more than one message path\n\n");
            PrintUsage(stderr);
            return 2;
        }
        firstPath = argv[i];
    }

    // Done after the loop, because --log-level may stand anywhere on the command line and replaces
    // the inherited level.
    SyslogClient::MirrorToStandardError("rundle", logLevel);

    // The root comes before the process objects and the settings, since config.txt is found below
    // it.
    if (!InstallDeviceRoot("rundle", rootOption)) return 1;

    // RELAYCLIENTS is judged by the relay rules' parser, as in the server.
    InstallNetworkListCheck(&MalformedClientEntries);
    // Declared before the QueueRun, so it is destroyed after it. The log and the settings used
    // from here on need it to exist.
    ProcessObjects objects;
    // Runs before LoadRemoteSettings, so settings that cannot be loaded reach the check and do not
    // end the program first. It also comes before the tools and the path, so --check takes
    // precedence over both.
    if (check) return RunRemoteSettingsCheck(stdout);
    // Port, facility and tag are set before the first message that main logs itself, so that an
    // error in the settings already carries them.
    ApplySyslogPortSetting(ServerLog(), Settings());
    ServerLog().SetFacility(kFacilityMail);
    ServerLog().SetTag(log_events::kTagRundle);

    RemoteSettings settings;
    std::string error;
    // Nothing is tried with settings that do not load: neither a queue tool nor a run starts, and
    // the queue stays as it is.
    if (!LoadRemoteSettings(CurrentConfig(), settings, error)) {
        ServerLog().Log(("settings not usable: " + error + ".").c_str(),
                        kSeverityError);  // also on standard error
        return 1;
    }
    if (tool != QueueTool::None) {
        // Tested here and not in the loop, because the path and the tool may come in either order.
        if (firstPath != nullptr) {
            std::fprintf(stderr, "rundle: a message path goes with no queue tool\n");
            return 2;
        }
        return RunQueueTool(tool, toolArgument, settings, ServerLog());
    }
    QueueRun run(settings, ServerLog());
    // `firstPath` is null when no path was given, and the run then has just the entries that are
    // due. A false result becomes exit status 1 for whoever started the program.
    return run.Run(firstPath) ? 0 : 1;
}
