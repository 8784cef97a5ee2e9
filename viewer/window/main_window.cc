#include "viewer/window/main_window.h"

#include <QAction>
#include <QActionGroup>
#include <QCloseEvent>
#include <QMenu>
#include <QMenuBar>
#include <QMetaObject>

#include "viewer/syslog_line.h"
#include "viewer/text_display.h"
#include "viewer/window/about_dialog.h"
#include "viewer/window/log_view.h"
#include "viewer/window/viewer_icon.h"

namespace {

// The Severity menu from top to bottom.
struct SeverityItem {
    int severity;
    const char* text;
};
constexpr SeverityItem kSeverityItems[] = {
    {7, "Debug"}, {6, "Info"},     {5, "Notice"}, {4, "Warning"},
    {3, "Error"}, {2, "Critical"}, {1, "Alert"},  {0, "Emergency"},
};

}  // namespace

MainWindow::MainWindow(const ViewerSettings& settings, const std::string& logFilePath,
                       QWidget* parent)
    : QMainWindow(parent),
      settings_(settings),
      output_(this),
      receiver_(settings, logFilePath, output_) {
    setObjectName(QStringLiteral("TARNIC"));
    setWindowTitle(QStringLiteral("TARNIC"));
    setWindowIcon(ViewerIcon());
    view_ = new LogView(this);
    setCentralWidget(view_);
    BuildMenus();
    resize(720, 420);
}

MainWindow::~MainWindow() { receiver_.Stop(); }

void MainWindow::BuildMenus() {
    QMenu* file = menuBar()->addMenu(QStringLiteral("File(&F)"));
    clearAction_ = file->addAction(QStringLiteral("Clear"));
    connect(clearAction_, &QAction::triggered, view_, &QPlainTextEdit::clear);
    exitAction_ = file->addAction(QStringLiteral("Exit(&X)"));
    connect(exitAction_, &QAction::triggered, this, &QWidget::close);

    QMenu* severity = menuBar()->addMenu(QStringLiteral("Severity(&S)"));
    severityGroup_ = new QActionGroup(this);
    severityGroup_->setExclusive(true);
    for (const SeverityItem& item : kSeverityItems) {
        QAction* action = severity->addAction(QString::fromLatin1(item.text));
        action->setCheckable(true);
        severityGroup_->addAction(action);
        severityActions_[item.severity] = action;
        const int chosen = item.severity;
        connect(action, &QAction::triggered, this, [this, chosen] { ChooseSeverity(chosen); });
    }
    severityActions_[receiver_.SeverityFilter()]->setChecked(true);

    QMenu* help = menuBar()->addMenu(QStringLiteral("Help(&H)"));
    aboutAction_ = help->addAction(QStringLiteral("About(&A) ..."));
    connect(aboutAction_, &QAction::triggered, this, &MainWindow::ShowAbout);
}

void MainWindow::ChooseSeverity(int severity) {
    severityActions_[severity]->setChecked(true);
    receiver_.SetSeverityFilter(severity);
}

bool MainWindow::StartReceiver() { return receiver_.Start(settings_.ListenPort()); }

void MainWindow::ChangeListenPort(uint16_t port) {
    if (port == receiver_.ListenPort() && receiver_.IsStarted()) {
        return;
    }
    receiver_.Stop();
    receiver_.Start(port);
}

void MainWindow::ShowAbout() {
    AboutDialog dialog(receiver_.ListenPort(), this);
    if (dialog.exec() == QDialog::Accepted) {
        ChangeListenPort(dialog.Port());
    }
}

void MainWindow::ShowToFront() {
    if (isMinimized()) {
        showNormal();
    } else {
        show();
    }
    raise();
    activateWindow();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    receiver_.Stop();
    event->accept();
}

void MainWindow::ShowReceivedText(const QByteArray& text) {
    AppendToDisplay(*view_, text.constData(), static_cast<size_t>(text.size()),
                    settings_.DisplayLineLimit());
}

void MainWindow::QueuedOutput::ShowText(const char* text, size_t length) {
    QByteArray copy(text, static_cast<qsizetype>(length));
    MainWindow* window = window_;
    // Posted, not sent: the GUI thread may be waiting for this receiver to stop. A call
    // still queued when the window goes is dropped with it.
    QMetaObject::invokeMethod(
        window, [window, copy] { window->ShowReceivedText(copy); }, Qt::QueuedConnection);
}
