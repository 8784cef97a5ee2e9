// tarnic: the log viewer. Shows the mail server's syslog datagrams in a window (or, without
// a desktop, only logs them) and appends them to a log file.
#include <csignal>
#include <cstdio>
#include <string>

#include "platform/process.h"
#include "platform/single_instance.h"

#include "common/brevlin_version.h"

#include "viewer/headless_viewer.h"
#include "viewer/log_report.h"
#include "viewer/parent_watch.h"
#include "viewer/viewer_options.h"
#include "viewer/viewer_settings.h"
#ifdef BREVLIN_VIEWER_WINDOW
#include "viewer/window/window_viewer.h"
#endif

int main(int argc, char** argv) {
    // A closed standard output (--console into a pipe whose reader went away) must not
    // end the viewer; the write just fails.
    std::signal(SIGPIPE, SIG_IGN);

    ViewerOptions options;
    std::string error;
    if (!ParseViewerOptions(argc, argv, platform::ExecutableFolder(), &options, &error)) {
        std::fprintf(stderr, "tarnic: %s\n%s", error.c_str(), ViewerUsage());
        return 2;
    }
    if (options.help) {
        std::fputs(ViewerUsage(), stdout);
        return 0;
    }
    if (options.version) {
        std::puts("tarnic (Brevlin) " BREVLIN_VERSION);
        return 0;
    }

    if (options.command == ViewerOptions::Command::Trace) {
        return TraceCommand(options.traceTarget, options.files, stdout, stderr);
    }
    if (options.command == ViewerOptions::Command::Summary) {
        return SummaryCommand(options.day, options.files, stdout, stderr);
    }
    if (options.parentPid > 0 && !EndWithParent(options.parentPid)) {
        return 0;  // the server that started this viewer has already ended
    }

    platform::SingleInstance instance;
    switch (instance.Acquire(ViewerInstanceName(options.programFolder))) {
        case platform::SingleInstance::Result::AlreadyRunning:
            // The running viewer has been asked to come to the front.
            return 0;
        case platform::SingleInstance::Result::Failed:
            std::fprintf(stderr, "tarnic: cannot claim the single-instance name; going on\n");
            break;
        case platform::SingleInstance::Result::Acquired:
            break;
    }

    ViewerSettings settings;
    settings.LoadSettings(options.settingsPath);  // a missing file leaves the defaults

#ifdef BREVLIN_VIEWER_WINDOW
    if (DesktopAvailable()) {
        if (WindowSystemReachable(argc, argv)) {
            return RunWindowViewer(argc, argv, options, settings, instance);
        }
        // The lines still reach the log file, as on a machine without a desktop.
        std::fprintf(stderr,
                     "tarnic: the window system cannot be reached; going on without "
                     "a window\n");
    }
#endif
    return RunHeadlessViewer(options, settings, instance);
}
