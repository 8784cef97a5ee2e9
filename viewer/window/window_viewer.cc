#include "viewer/window/window_viewer.h"

#include <QApplication>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "viewer/parent_watch.h"
#include "viewer/window/main_window.h"

namespace {

// SIGTERM and SIGINT close the window like its close box, so the receiver stops cleanly
// and writes what it still holds. The handler only writes a byte; the window closes on the
// GUI thread when the pipe becomes readable.
int signalPipe[2] = {-1, -1};

void OnCloseSignal(int) {
    const int saved = errno;
    const char byte = 'c';
    [[maybe_unused]] ssize_t ignored = write(signalPipe[1], &byte, 1);
    errno = saved;
}

bool RouteCloseSignals() {
    if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction action {};
    action.sa_handler = OnCloseSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(SIGTERM, &action, nullptr) == 0 && sigaction(SIGINT, &action, nullptr) == 0;
}

}  // namespace

bool WindowSystemReachable(int argc, char** argv) {
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        return true;  // cannot tell: let the window try
    }
    if (child == 0) {
        // A failing platform plugin aborts; that is the answer, not a crash to keep.
        rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        int probeArgc = argc;
        QGuiApplication probe(probeArgc, argv);
        _exit(0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return true;
        }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int RunWindowViewer(int argc, char** argv, const ViewerOptions& options,
                    const ViewerSettings& settings, platform::SingleInstance& instance) {
    QApplication app(argc, argv);
    // The application name becomes the window class on X11.
    QApplication::setApplicationName(QStringLiteral("TARNIC"));
    QApplication::setDesktopFileName(QStringLiteral("tarnic"));

    MainWindow window(settings, ResolveInFolder(options.programFolder, settings.LogFileName()));
    window.show();
    window.StartReceiver();

    QSocketNotifier* showRequests = nullptr;
    if (instance.ShowRequestDescriptor() >= 0) {
        showRequests =
            new QSocketNotifier(instance.ShowRequestDescriptor(), QSocketNotifier::Read, &window);
        QObject::connect(showRequests, &QSocketNotifier::activated, &window, [&] {
            if (instance.TakeShowRequest()) {
                window.ShowToFront();
            }
        });
    }
    if (RouteCloseSignals()) {
        auto* closeRequests = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &window);
        QObject::connect(closeRequests, &QSocketNotifier::activated, &window, [&] {
            char drained[16];
            while (read(signalPipe[0], drained, sizeof drained) > 0) {
            }
            window.close();
        });
    }
    if (options.parentPid > 0) {
        // The server that started the viewer sends SIGTERM as it ends (above); this catches
        // what that misses.
        auto* parentPoll = new QTimer(&window);
        const long parent = options.parentPid;
        QObject::connect(parentPoll, &QTimer::timeout, &window, [&window, parent] {
            if (ParentGone(parent)) {
                window.close();
            }
        });
        parentPoll->start(kParentPollMs);
    }
    return app.exec();
}
