#include "viewer/window/window_viewer.h"

#include <QApplication>
#include <QSocketNotifier>

#include "viewer/window/main_window.h"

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
