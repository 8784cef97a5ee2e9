#include "viewer/window/window_viewer.h"

#include <cerrno>
#include <cstdio>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QGuiApplication>
#include <QSocketNotifier>

#include "viewer/window/main_window.h"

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
        showRequests = new QSocketNotifier(instance.ShowRequestDescriptor(),
                                           QSocketNotifier::Read, &window);
        QObject::connect(showRequests, &QSocketNotifier::activated, &window, [&] {
            if (instance.TakeShowRequest()) {
                window.ShowToFront();
            }
        });
    }
    return app.exec();
}
