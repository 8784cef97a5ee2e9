/*
 * Joins the syslog receiver to the window. The receiver hands text to QueuedOutput, which adds it
 * to `queue_` under `queueLock_`; a timer on the GUI thread moves it to `unfinished_`, cuts whole
 * lines from it and feeds them to both the message model and the coloured text view. The message
 * table shows the model through a filter, and the selected row decides what the detail pane holds.
 * A new listen address or port goes to the receiver first and then into the settings file.
 */
#include "viewer/window/main_window.h"

#include <QAction>
#include <QActionGroup>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QSplitter>
#include <QStatusBar>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <string>
#include <utility>
#include <vector>

#include "viewer/syslog_line.h"
#include "viewer/text_display.h"
#include "viewer/window/about_dialog.h"
#include "viewer/window/log_view.h"
#include "viewer/window/message_table.h"
#include "viewer/window/settings_dialog.h"
#include "viewer/window/viewer_icon.h"

namespace {

// The Severity menu from top to bottom.
struct SeverityItem {
    int severity;
    const char* text;
};
// Each severity from 0 to 7 needs its item here: BuildMenus fills `severityActions_` from this
// table and then ticks the entry of the receiver's current filter, which has to exist.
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
    // BuildMenus ticks the item of the filter the receiver holds, so the level from the settings
    // has to be set before it.
    receiver_.SetSeverityFilter(settings.Level());
    BuildViews();
    BuildMenus();
    drainTimer_ = new QTimer(this);
    connect(drainTimer_, &QTimer::timeout, this, &MainWindow::TakeQueuedText);
    drainTimer_->start(kDrainIntervalMs);
    resize(1100, 640);
}

void MainWindow::BuildViews() {
    view_ = new LogView(this);
    table_ = new MessageTable(model_, this);
    filter_ = new MessageFilter(model_, this);
    filter_->setSourceModel(table_);
    messages_ = new QTableView(this);
    messages_->setModel(filter_);
    messages_->setSelectionBehavior(QAbstractItemView::SelectRows);
    messages_->setSelectionMode(QAbstractItemView::SingleSelection);
    messages_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    messages_->setWordWrap(false);
    messages_->verticalHeader()->hide();
    messages_->horizontalHeader()->setStretchLastSection(true);
    messages_->setColumnWidth(MessageTable::kTime, 110);
    messages_->setColumnWidth(MessageTable::kId, 225);
    messages_->setColumnWidth(MessageTable::kFrom, 140);
    messages_->setColumnWidth(MessageTable::kRecipients, 140);
    messages_->setColumnWidth(MessageTable::kSize, 50);
    // setModel gives the view a new selection model, so this connection has to come after it.
    connect(messages_->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current) {
                // `selectedRow_` counts the rows of `model_`, not the shown ones: with the first
                // five rows hidden by a search, the next one is still row 5. Without a current row
                // it is -1.
                selectedRow_ = current.isValid() ? filter_->mapToSource(current).row() : -1;
                ShowDetail();
            });

    detail_ = new QPlainTextEdit(this);
    detail_->setReadOnly(true);
    detail_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    detail_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    detail_->setPlaceholderText(
        QStringLiteral("Select a message to see every line of it and its conversation"));

    search_ = new QLineEdit(this);
    search_->setPlaceholderText(QStringLiteral("Search ids, addresses, Message-IDs and text"));
    search_->setClearButtonEnabled(true);
    connect(search_, &QLineEdit::textChanged, this, &MainWindow::Search);

    auto* top = new QSplitter(Qt::Horizontal, this);
    top->addWidget(messages_);
    top->addWidget(view_);
    top->setStretchFactor(0, 1);
    top->setStretchFactor(1, 1);
    auto* split = new QSplitter(Qt::Vertical, this);
    split->addWidget(top);
    split->addWidget(detail_);
    split->setStretchFactor(0, 3);
    split->setStretchFactor(1, 1);

    auto* searchRow = new QHBoxLayout;
    auto* searchLabel = new QLabel(QStringLiteral("Search"), this);
    searchLabel->setBuddy(search_);
    searchRow->addWidget(searchLabel);
    searchRow->addWidget(search_);
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addLayout(searchRow);
    layout->addWidget(split);
    setCentralWidget(central);

    lostLabel_ = new QLabel(QStringLiteral("Lost lines: 0"), this);
    statusBar()->addPermanentWidget(lostLabel_);
}

// No receiver may still call ShowText when `queue_` and its lock are destroyed, even if the window
// goes without a closeEvent.
MainWindow::~MainWindow() { receiver_.Stop(); }

void MainWindow::BuildMenus() {
    QMenu* file = menuBar()->addMenu(QStringLiteral("File(&F)"));
    settingsAction_ = file->addAction(QStringLiteral("Settings(&S) ..."));
    connect(settingsAction_, &QAction::triggered, this, &MainWindow::ShowSettings);
    clearAction_ = file->addAction(QStringLiteral("Clear"));
    connect(clearAction_, &QAction::triggered, this, &MainWindow::ClearAll);
    exitAction_ = file->addAction(QStringLiteral("Exit(&X)"));
    connect(exitAction_, &QAction::triggered, this, &QWidget::close);

    QMenu* severity = menuBar()->addMenu(QStringLiteral("Severity(&S)"));
    severityGroup_ = new QActionGroup(this);
    severityGroup_->setExclusive(true);
    for (const SeverityItem& item : kSeverityItems) {
        QAction* action = severity->addAction(QString::fromLatin1(item.text));
        action->setCheckable(true);
        severityGroup_->addAction(action);
        // Indexed by severity, not by menu position: the first item, Debug, goes to entry 7.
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
    // setChecked emits toggled but not triggered, so this does not call ChooseSeverity again; the
    // exclusive group unticks the former item.
    severityActions_[severity]->setChecked(true);
    receiver_.SetSeverityFilter(severity);
}

bool MainWindow::StartReceiver() {
    return receiver_.Start(settings_.ListenPort(), settings_.ListenAddress());
}

void MainWindow::ChangeListenPort(uint16_t port) { ChangeListen(receiver_.ListenAddress(), port); }

void MainWindow::ChangeListen(const std::string& address, uint16_t port) {
    // Unchanged values leave a running receiver alone, but one that is not started is tried again
    // with the same values.
    if (port == receiver_.ListenPort() && address == receiver_.ListenAddress() &&
        receiver_.IsStarted()) {
        return;
    }
    receiver_.Stop();
    receiver_.Start(port, address);
}

void MainWindow::ShowSettings() {
    SettingsDialog dialog(QString::fromStdString(receiver_.ListenAddress()), receiver_.ListenPort(),
                          this);
    if (dialog.exec() != QDialog::Accepted) {
        return;
    }
    const std::string address = dialog.Address().toStdString();
    const uint16_t port = dialog.Port();
    // The changes are worked out against the receiver's present values, so this comes before
    // ChangeListen hands it the new ones. If only the port goes from 514 to 5140, the list holds
    // just "port" with "5140", and the file's `listenaddress` line stays as it is.
    std::vector<SettingChange> changes;
    if (address != receiver_.ListenAddress()) {
        changes.emplace_back("listenaddress", address);
    }
    if (port != receiver_.ListenPort()) {
        changes.emplace_back("port", std::to_string(port));
    }
    ChangeListen(address, port);
    SaveChanges(changes);
}

void MainWindow::SaveChanges(const std::vector<SettingChange>& changes) {
    const std::string& path = settings_.SettingsPath();
    if (changes.empty() || path.empty()) {
        return;
    }
    std::string error;
    if (SaveSettingChanges(path, changes, &error)) {
        statusBar()->showMessage(
            QStringLiteral("Settings saved to %1").arg(QString::fromStdString(path)), 10000);
    } else {
        statusBar()->showMessage(
            QStringLiteral("The settings were not saved: %1").arg(QString::fromStdString(error)));
    }
}

void MainWindow::ClearAll() {
    view_->clear();
    // The table is reset after its model is emptied, and the selected row number goes too, as its
    // row is gone. Text still in `queue_` or `unfinished_` is kept and appears in later rounds.
    model_.Clear();
    table_->Reset();
    selectedRow_ = -1;
    detail_->clear();
}

void MainWindow::Search(const QString& text) {
    filter_->SetSearch(text);
    view_->SetFilter(text);
}

void MainWindow::ShowDetail() {
    if (selectedRow_ < 0 || static_cast<size_t>(selectedRow_) >= model_.RowCount()) {
        detail_->clear();
        return;
    }
    QString text;
    for (size_t index : model_.LinesOfRow(static_cast<size_t>(selectedRow_))) {
        const std::string& raw = model_.Line(index).raw;
        text += QString::fromLatin1(raw.data(), static_cast<qsizetype>(raw.size()));
        text += QChar('\n');
    }
    // This runs after each round that brought lines, and setPlainText would lose the reader's
    // scroll position and selection, so the text is set only when it differs.
    if (text != detail_->toPlainText()) {
        detail_->setPlainText(text);
    }
}

void MainWindow::ShowAbout() {
    AboutDialog dialog(receiver_.ListenPort(), this);
    if (dialog.exec() != QDialog::Accepted) {
        return;
    }
    const uint16_t port = dialog.Port();
    std::vector<SettingChange> changes;
    if (port != receiver_.ListenPort()) {
        changes.emplace_back("port", std::to_string(port));
    }
    ChangeListenPort(port);
    SaveChanges(changes);
}

void MainWindow::ShowToFront() {
    // show() alone would leave a minimized window minimized.
    if (isMinimized()) {
        showNormal();
    } else {
        show();
    }
    raise();
    activateWindow();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // Stopped here already, as closing a window does not by itself destroy it.
    receiver_.Stop();
    event->accept();
}

void MainWindow::TakeQueuedText() {
    {
        // The lock is held just for moving the bytes, so the receiver does not wait while lines
        // are parsed and drawn.
        std::lock_guard<std::mutex> lock(queueLock_);
        unfinished_.append(queue_);
        queue_.clear();
    }
    // Whole lines only, at most kLinesPerRound of them; the rest waits for the next round.
    qsizetype end = 0;
    int lines = 0;
    while (lines < kLinesPerRound) {
        qsizetype lineEnd = unfinished_.indexOf('\n', end);
        if (lineEnd < 0) {
            break;
        }
        qsizetype textEnd = lineEnd;
        // The first test keeps an empty line from looking at the byte before its own start. From
        // "a\r\nb\r\nc" the model gets "a" and "b", `end` becomes 6, and "c" stays in
        // `unfinished_` for a later round.
        if (textEnd > end && unfinished_[textEnd - 1] == '\r') {
            --textEnd;
        }
        model_.AddText(
            std::string_view(unfinished_.constData() + end, static_cast<size_t>(textEnd - end)));
        end = lineEnd + 1;
        ++lines;
    }
    if (lines == 0) {
        return;
    }
    ShowLines(unfinished_.left(end), lines);
    unfinished_.remove(0, end);
    if (model_.LineCount() > kModelLineLimit) {
        // Cutting to half the limit, not to the limit itself, leaves room before the next cut is
        // due. Row numbers may mean other messages afterwards, so the selection is dropped and the
        // table reset instead of refreshed.
        model_.KeepNewest(kModelLineLimit / 2);
        table_->Reset();
        selectedRow_ = -1;
    } else {
        table_->Refresh();
    }
    lostLabel_->setText(QStringLiteral("Lost lines: %1").arg(receiver_.LostLines()));
    ShowDetail();
}

void MainWindow::ShowLines(const QByteArray& text, int lineCount) {
    const uint32_t limit = settings_.DisplayLineLimit();
    QByteArray shown = text;
    if (static_cast<uint32_t>(lineCount) > limit) {
        // Only the newest `limit` lines would stay on screen.
        qsizetype start = shown.size() - 1;
        // Walks back from just before the final line break until `limit` earlier breaks are found.
        // With a limit of 2, "a\nb\nc\nd\n" would stop at 4 and leave "c\nd\n". What the view
        // holds is older than these lines, hence the clear.
        for (uint32_t seen = 0; start > 0; --start) {
            if (shown[start - 1] == '\n' && ++seen == limit) {
                break;
            }
        }
        shown = shown.mid(start);
        view_->clear();
    }
    // data() detaches `shown` from the caller's bytes, so masking changes just the copy that is
    // displayed.
    MaskForDisplay(shown.data(), static_cast<size_t>(shown.size()));
    AppendToDisplay(*view_, shown.constData(), static_cast<size_t>(shown.size()), limit);
    const size_t held = view_->LineCount();
    // An eighth of slack avoids a cut here on every round: with `displine` at 200 the view may
    // hold 225 lines, and from 226 on it is cut back to 200.
    if (held > limit + limit / 8) {
        view_->RemoveLeadingLines(held - limit);
    }
}

void MainWindow::QueuedOutput::ShowText(const char* text, size_t length) {
    // Queued, never waited for: the GUI thread may be waiting for this receiver to stop.
    std::lock_guard<std::mutex> lock(window_->queueLock_);
    // The text may end in the middle of a line; TakeQueuedText joins it with what follows.
    window_->queue_.append(text, static_cast<qsizetype>(length));
}
