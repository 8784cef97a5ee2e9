// tolvane: the Brevlin mail server. Takes mail over SMTP, stores it in per-user folders below
// its device root, queues mail for other domains and serves stored mail over POP3.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/device_root_option.h"

#include "server/runtime/process_objects.h"
#include "server/runtime/version.h"
#include "server/core/listener.h"
#include "server/core/server_main.h"

namespace {

void PrintUsage(FILE* to) {
    std::fputs(
        "Usage: tolvane [--root DIR]\n"
        "\n"
        "Brevlin mail server: SMTP, local mailboxes, a queue for other domains, POP3.\n"
        "\n"
        "  --root DIR   the device root: the folder that holds tolvane/ (config.txt,\n"
        "               passwd.txt, local/, tmp/, queue/, popauth/). Default: the\n"
        "               environment variable TOLVANE_ROOT, else the current folder.\n"
        "  --help       this text\n"
        "  --version    the version\n"
        "\n"
        "Settings are read from DIR/tolvane/config.txt. SIGINT or SIGTERM stops the server.\n"
        "A second start on the same root asks the running server to show its window and\n"
        "ends at once with status 0.\n",
        to);
}

}  // namespace

int main(int argc, char** argv) {
    const char* rootOption = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            PrintUsage(stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::puts(kServerVersion);
            return 0;
        }
        if (!TakeRootOption(argc, argv, i, rootOption)) {
            std::fprintf(stderr, "tolvane: unknown option '%s'\n\n", argv[i]);
            PrintUsage(stderr);
            return 2;
        }
    }

    if (!InstallDeviceRoot("tolvane", rootOption)) return 1;

    ProcessObjects objects;
    const int code = ServerMain();
    // A worker or listener that did not stop in time was given up on and may still run;
    // it uses the process-wide objects, so they must not be destroyed under it.
    if (GivenUpThreadCount() != 0) {
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return code;
}
