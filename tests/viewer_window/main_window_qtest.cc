// Window tests of tarnic on Qt's offscreen platform: menus and the severity filter, Clear,
// the About box and its port change, the Settings box and the saving of what both change,
// the display's trimming, a close while datagrams arrive, the messages view with its search
// and detail pane, and a flood. With BREVLIN_SCREENSHOT_DIR set, the screenshots of the
// README are written there.
#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QStatusBar>
#include <QTableView>
#include <QTimer>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include "viewer/viewer_settings.h"
#include "viewer/window/about_dialog.h"
#include "viewer/window/log_view.h"
#include "viewer/window/main_window.h"
#include "viewer/window/settings_dialog.h"

#include "fixtures/reserved_port.h"

namespace {

// Upper bound of the waits below. They return as soon as their condition holds, so the full 20
// seconds are spent just when a test fails.
constexpr int kWaitMs = 20000;

// The window's receiver binds the number itself, later: a reserved one, so no parallel test
// takes it.
uint16_t FreeUdpPort() { return test_ports::ReservedPort(); }

// Opens a socket for each datagram and shares no state, so the sender thread of the closing test
// can call it too. The result of sendto is not reported; tests notice arrival by waiting on the
// window.
void SendDatagram(uint16_t port, const std::string& bytes) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(fd);
}

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

QStringList MenuTexts(QMenu* menu) {
    QStringList texts;
    for (QAction* action : menu->actions()) {
        // A separator would appear as an empty text, so comparing the whole list also shows that
        // the menu has none.
        texts << action->text();
    }
    return texts;
}

// The hand-written log of a day (tests/viewer/data/maillog.txt) as the datagrams that made
// it: each line without the viewer's severity label.
std::vector<std::string> FixtureDatagrams() {
    // The path starts from this source file: two steps up lead from tests/viewer_window to tests,
    // so the test does not depend on the working directory.
    std::string text = ReadWhole((std::filesystem::path(__FILE__).parent_path().parent_path() /
                                  "viewer" / "data" / "maillog.txt")
                                     .string());
    std::vector<std::string> datagrams;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        // Matches a three-letter label, its colon and the "<" of the priority. "INF:<22>Dec" loses
        // 4 bytes and becomes "<22>Dec"; a line without such a label is sent as it stands.
        if (line.size() > 4 && line[3] == ':' && line[4] == '<') {
            line = line.substr(4);
        }
        datagrams.push_back(line);
        start = end + 1;
    }
    return datagrams;
}

// Runs `act` on the modal dialog of type D as soon as it is shown.
template <typename D>
void WhenDialogShows(std::function<void(D*)> act) {
    // Has to be set up before the action that opens the dialog. Triggering that action returns
    // when the dialog has closed, and meanwhile the dialog's own event loop fires this timer. For
    // the same reason act must close the dialog, or the test would hang in the trigger.
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [poll, act] {
        // The cast gives null while there is no modal window or one of another type, so the timer
        // simply tries again.
        auto* dialog = qobject_cast<D*>(QApplication::activeModalWidget());
        if (dialog != nullptr && dialog->isVisible()) {
            // Stopped before act runs, because act may process events and would otherwise be
            // called again. deleteLater puts off the deletion until this handler has returned: the
            // timer owns the lambda being executed.
            poll->stop();
            poll->deleteLater();
            act(dialog);
        }
    });
    poll->start(20);
}

void WhenAboutShows(std::function<void(AboutDialog*)> act) { WhenDialogShows<AboutDialog>(act); }

}  // namespace

// Qt Test runs the private slots as tests in the order they are declared, with initTestCase before
// them and cleanupTestCase after. They share one folder and one settings path; MakeSettings
// rewrites the file and removes the old log, so a test that starts with it does not see the state
// of the one before.
class MainWindowTest : public QObject {
    Q_OBJECT

  private:
    // Ends with "/", so file names are appended directly.
    std::string folder_;
    // The port written by the latest MakeSettings call, to which the tests send until they change
    // it.
    uint16_t port_ = 0;

    // Writes a settings file with a new port and the log in the test folder, then loads it. The
    // lines in extra come last, and the last line of a key wins, so they can also override the
    // first two. The window gets a reference to the result, so a test declares the settings first
    // and the window after them, which makes the window go first.
    std::unique_ptr<ViewerSettings> MakeSettings(const std::string& extra = "") {
        port_ = FreeUdpPort();
        {
            // The inner block closes the stream, so the text is on disk before LoadSettings reads
            // it.
            std::ofstream out(folder_ + "tarnicconf.txt", std::ios::trunc);
            out << "port " << port_ << "\r\nlogfilename " << folder_ << "maillog.txt\r\n" << extra;
        }
        // Some tests compare the whole log, so lines of an earlier test must not remain.
        std::filesystem::remove(folder_ + "maillog.txt");
        auto settings = std::make_unique<ViewerSettings>();
        settings->LoadSettings(folder_ + "tarnicconf.txt");
        return settings;
    }

  private slots:
    void initTestCase() {
        char pattern[] = "/tmp/tarnic-window-XXXXXX";
        // mkdtemp writes the chosen name into pattern. If this check fails, Qt Test runs none of
        // the test functions.
        QVERIFY(mkdtemp(pattern) != nullptr);
        folder_ = std::string(pattern) + "/";
    }

    void cleanupTestCase() { std::filesystem::remove_all(folder_); }

    void captionMenusAndWhiteText() {
        auto settings = MakeSettings();
        // The window is neither shown nor given a running receiver here; what is checked exists
        // once it is constructed.
        MainWindow window(*settings, settings->LogFileName());
        QCOMPARE(window.windowTitle(), QStringLiteral("TARNIC"));
        QStringList titles;
        for (QAction* action : window.menuBar()->actions()) {
            titles << action->text();
        }
        // The "&" marks the key that opens the menu and is part of the action's text.
        QCOMPARE(titles, (QStringList{"File(&F)", "Severity(&S)", "Help(&H)"}));
        const QList<QAction*> menus = window.menuBar()->actions();
        QCOMPARE(MenuTexts(menus[0]->menu()),
                 (QStringList{"Settings(&S) ...", "Clear", "Exit(&X)"}));
        QCOMPARE(MenuTexts(menus[1]->menu()),
                 (QStringList{"Debug", "Info", "Notice", "Warning", "Error", "Critical", "Alert",
                              "Emergency"}));
        QCOMPARE(MenuTexts(menus[2]->menu()), (QStringList{"About(&A) ..."}));
        QVERIFY(window.View()->isReadOnly());
        QCOMPARE(window.View()->palette().color(QPalette::Base), QColor(Qt::white));
        QVERIFY(window.centralWidget()->isAncestorOf(window.View()));
        QVERIFY(window.centralWidget()->isAncestorOf(window.Messages()));
        QVERIFY(window.centralWidget()->isAncestorOf(window.Detail()));
        // Whole lines: wrapped, never cut.
        QCOMPARE(window.View()->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    }

    void levelSettingChoosesTheStartingSeverity() {
        auto settings = MakeSettings("level warning\r\n");
        MainWindow window(*settings, settings->LogFileName());
        // Warning is severity 4. The menu's check and the receiver's filter are looked at
        // separately, since either could miss the setting.
        QVERIFY(window.SeverityAction(4)->isChecked());
        QCOMPARE(window.ReceiverControl().SeverityFilter(), 4);
    }

    void severityMenuHasOneCheckAndSetsTheFilter() {
        auto settings = MakeSettings();
        MainWindow window(*settings, settings->LogFileName());
        // Collects every checked entry and not just the first, so that two checks at once would
        // fail the comparison.
        auto checked = [&] {
            QList<int> on;
            for (int s = 0; s < 8; ++s) {
                if (window.SeverityAction(s)->isChecked()) {
                    on << s;
                }
            }
            return on;
        };
        QCOMPARE(checked(), QList<int>{6});
        QCOMPARE(window.ReceiverControl().SeverityFilter(), 6);
        // Covers both ends of the range, 0 and 7, and comes back to the starting value 6.
        for (int s : {3, 7, 0, 6}) {
            window.SeverityAction(s)->trigger();
            QCOMPARE(checked(), QList<int>{s});
            QCOMPARE(window.ReceiverControl().SeverityFilter(), s);
        }
    }

    void filterChangeAppliesToLaterDatagrams() {
        auto settings = MakeSettings();
        MainWindow window(*settings, settings->LogFileName());
        window.show();
        QVERIFY(window.StartReceiver());
        QTRY_VERIFY_WITH_TIMEOUT(window.View()->toPlainText().contains("Listen at"), kWaitMs);
        SendDatagram(port_, "<23>debug before");
        SendDatagram(port_, "<22>info before");
        // The info line was sent after the debug one, so once it shows, the debug line has been
        // dealt with. Its absence, checked further down, then means that it was filtered and not
        // merely late.
        QTRY_VERIFY_WITH_TIMEOUT(window.View()->toPlainText().contains("INF:<22>info before"),
                                 kWaitMs);
        window.SeverityAction(7)->trigger();  // Debug
        // The same severity as the first datagram, now let through: a change of the filter applies
        // to what arrives later and does not bring back what was dropped.
        SendDatagram(port_, "<23>debug after");
        QTRY_VERIFY_WITH_TIMEOUT(window.View()->toPlainText().contains("DBG:<23>debug after"),
                                 kWaitMs);
        QVERIFY(!window.View()->toPlainText().contains("debug before"));
        window.SeverityAction(3)->trigger();  // Error
        SendDatagram(port_, "<20>warning");
        // Sent after the warning for the same reason as above: its arrival shows that the warning
        // was already judged.
        SendDatagram(port_, "<19>error");
        QTRY_VERIFY_WITH_TIMEOUT(window.View()->toPlainText().contains("ERR:<19>error"), kWaitMs);
        QVERIFY(!window.View()->toPlainText().contains("warning"));
        // Closing stops the receiver, so the log is complete when it is read. It must hold the
        // same choice of lines as the display.
        window.close();
        QCOMPARE(QString::fromStdString(ReadWhole(folder_ + "maillog.txt")),
                 QStringLiteral("INF:<22>info before\r\nDBG:<23>debug after\r\nERR:<19>error\r\n"));
    }

    void clearEmptiesTheWindowButNotTheLog() {
        auto settings = MakeSettings();
        MainWindow window(*settings, settings->LogFileName());
        window.show();
        QVERIFY(window.StartReceiver());
        QTRY_VERIFY_WITH_TIMEOUT(window.View()->toPlainText().contains("Listen at"), kWaitMs);
        SendDatagram(port_, "<22>one");
        QTRY_VERIFY_WITH_TIMEOUT(window.View()->toPlainText().contains("INF:<22>one"), kWaitMs);
        window.ClearAction()->trigger();
        QCOMPARE(window.View()->toPlainText(), QString());
        SendDatagram(port_, "<22>two");
        // Waits for any text at all and then compares the whole, so that a return of "one" would
        // be caught as well.
        QTRY_VERIFY_WITH_TIMEOUT(!window.View()->toPlainText().isEmpty(), kWaitMs);
        // The view gives its line ends as "\n", while the log keeps "\r\n".
        QCOMPARE(window.View()->toPlainText(), QStringLiteral("INF:<22>two\n"));
        window.close();
        QCOMPARE(QString::fromStdString(ReadWhole(folder_ + "maillog.txt")),
                 QStringLiteral("INF:<22>one\r\nINF:<22>two\r\n"));
    }

    void aboutBoxChangesThePort() {
        auto settings = MakeSettings();
        MainWindow window(*settings, settings->LogFileName());
        window.show();
        QVERIFY(window.StartReceiver());
        // The line end is part of the text so that a port cannot match the beginning of a longer
        // number.
        const QString first = QStringLiteral("Listen at %1\n").arg(port_);
        QTRY_VERIFY_WITH_TIMEOUT(window.View()->toPlainText().contains(first), kWaitMs);

        // The same port: nothing restarts.
        QString shownPort;
        // The lambda may capture locals by reference, because it runs inside the trigger below,
        // before this scope goes on.
        WhenAboutShows([&](AboutDialog* dialog) {
            shownPort = dialog->PortField()->text();
            QCOMPARE(dialog->windowTitle(), QStringLiteral("About TARNIC"));
            dialog->reject();  // Escape and the close box do not close it
            QVERIFY(dialog->isVisible());
            dialog->OkButton()->click();
        });
        window.AboutAction()->trigger();
        QCOMPARE(shownPort, QString::number(port_));
        // Time for an unwanted restart to show itself. The receiver looks at a stop request at
        // least once a second, so 1.5 seconds would be enough for a second "Listen at".
        QTest::qWait(1500);
        QCOMPARE(window.View()->toPlainText().count("Listen at"), 1);

        // Another port: the receiver binds it and says so.
        const uint16_t second = FreeUdpPort();
        WhenAboutShows([&](AboutDialog* dialog) {
            dialog->PortField()->setText(QString::number(second));
            dialog->OkButton()->click();
        });
        window.AboutAction()->trigger();
        // The new port is in force as soon as the trigger returns; the message that it is bound
        // arrives later and is waited for.
        QCOMPARE(window.ReceiverControl().ListenPort(), second);
        // Loads the file anew to show that the port was also saved, and that the log file name
        // beside it was left alone.
        ViewerSettings fresh;
        QVERIFY(fresh.LoadSettings(folder_ + "tarnicconf.txt"));
        QCOMPARE(fresh.ListenPort(), second);
        QCOMPARE(QString::fromStdString(fresh.LogFileName()),
                 QString::fromStdString(settings->LogFileName()));
        QTRY_VERIFY_WITH_TIMEOUT(
            window.View()->toPlainText().contains(QStringLiteral("Listen at %1\n").arg(second)),
            kWaitMs);
        SendDatagram(second, "<22>after the change");
        QTRY_VERIFY_WITH_TIMEOUT(window.View()->toPlainText().contains("INF:<22>after the change"),
                                 kWaitMs);
    }

    // Supplies the rows for aboutPortText, which Qt Test runs once for each. Blanks around a
    // number are allowed, anything else beside the digits and a sign gives 0, and a number outside
    // 16 bits is cut: 70000 becomes 4464 and -1 becomes 65535.
    void aboutPortText_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("port");
        QTest::newRow("number") << "5514" << 5514;
        QTest::newRow("blanks around") << "  6000 " << 6000;
        QTest::newRow("not a number") << "abc" << 0;
        QTest::newRow("trailing letters") << "12ab" << 0;
        QTest::newRow("empty") << "" << 0;
        QTest::newRow("above 16 bits") << "70000" << 70000 - 65536;
        QTest::newRow("negative") << "-1" << 65535;
    }

    void aboutPortText() {
        // QFETCH finds a column by the variable's name and type, so both must agree with the
        // addColumn calls.
        QFETCH(QString, text);
        QFETCH(int, port);
        QCOMPARE(static_cast<int>(AboutDialog::ParsePortText(text)), port);
    }

    void displayKeepsItsLineLimit() {
        auto settings = MakeSettings("displine 200\r\n");
        MainWindow window(*settings, settings->LogFileName());
        LogView* view = window.View();
        // An empty QPlainTextEdit document still holds one block, so the count of lines cannot
        // simply be the count of blocks.
        QCOMPARE(view->LineCount(), size_t{0});
        std::string lines;
        for (int i = 1; i <= 201; ++i) {
            lines += "INF:line " + std::to_string(i) + "\r\n";
        }
        // Called on the view directly, past the trimming in AppendToDisplay, which is how 201
        // lines can stand above a limit of 200.
        view->AppendAtEnd(lines.data(), lines.size());
        QCOMPARE(view->LineCount(), size_t{201});
        AppendToDisplay(*view, "INF:next\r\n", 10, settings->DisplayLineLimit());
        QCOMPARE(view->LineCount(), size_t{201 - 25 + 1});
        QVERIFY(view->toPlainText().startsWith("INF:line 26\n"));
        QVERIFY(view->toPlainText().endsWith("INF:line 201\nINF:next\n"));
    }

    void closingWhileDatagramsArriveEndsPromptly() {
        auto settings = MakeSettings();
        MainWindow window(*settings, settings->LogFileName());
        window.show();
        QVERIFY(window.StartReceiver());
        QTRY_VERIFY_WITH_TIMEOUT(window.View()->toPlainText().contains("Listen at"), kWaitMs);
        // Atomic because this thread clears it while the sender thread reads it.
        std::atomic<bool> sending{true};
        const uint16_t port = port_;
        std::thread sender([&sending, port] {
            int n = 0;
            while (sending.load()) {
                SendDatagram(port, "<22>flood " + std::to_string(n++));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        // Runs the event loop, so the window takes in lines while the sender goes on. The close
        // then comes in the middle of the traffic.
        QTest::qWait(300);
        QElapsedTimer timer;
        timer.start();
        window.close();
        const qint64 elapsed = timer.elapsed();
        // The sender is ended and joined before the first check that follows. A failing QVERIFY
        // returns from the function, and destroying a thread that can still be joined ends the
        // whole program.
        sending.store(false);
        sender.join();
        QVERIFY(!window.isVisible());
        QVERIFY(!window.ReceiverControl().IsStarted());
        // The receiver looks at the stop request at least once a second; the bound is
        // generous for a busy machine.
        QVERIFY2(elapsed < 10000, qPrintable(QStringLiteral("close took %1 ms").arg(elapsed)));
        // The flood reached the log file up to the stop.
        QVERIFY(ReadWhole(folder_ + "maillog.txt").find("INF:<22>flood 0\r\n") !=
                std::string::npos);
    }

    void settingsBoxChangesAddressAndPort() {
        // The extra lines, a comment, a level and one that is no known setting, are there to show
        // that saving leaves them alone.
        auto settings = MakeSettings("# kept\r\nlevel debug\r\nodd line\r\n");
        const std::string path = folder_ + "tarnicconf.txt";
        const std::string logName = settings->LogFileName();
        MainWindow window(*settings, settings->LogFileName());
        window.show();
        QVERIFY(window.StartReceiver());
        QCOMPARE(window.ReceiverControl().ListenAddress(), std::string("127.0.0.1"));
        QTRY_VERIFY_WITH_TIMEOUT(window.View()->toPlainText().contains("Listen at"), kWaitMs);
        const uint16_t second = FreeUdpPort();
        QString shownAddress;
        WhenDialogShows<SettingsDialog>([&](SettingsDialog* dialog) {
            shownAddress = dialog->AddressField()->text();
            // Not an address of this machine, so the bind fails. The box accepts it all the same,
            // and the failure appears as text in the view.
            dialog->AddressField()->setText(QStringLiteral("192.0.2.1"));
            dialog->PortField()->setText(QString::number(second));
            dialog->Buttons()->button(QDialogButtonBox::Ok)->click();
        });
        window.SettingsAction()->trigger();
        QCOMPARE(shownAddress, QStringLiteral("127.0.0.1"));
        const QString error =
            QStringLiteral("Bind error at 192.0.2.1 port %1: Cannot assign requested address.")
                .arg(second);
        // The message names the address and the port from the box, which shows that both reached
        // the receiver.
        QTRY_VERIFY_WITH_TIMEOUT(window.View()->toPlainText().contains(error), kWaitMs);

        // Changes the address alone. The port field must already hold the port from the first
        // round, since the receiver is expected to listen there. The blanks around the address
        // have to be removed before it is used and saved.
        WhenDialogShows<SettingsDialog>([&](SettingsDialog* dialog) {
            dialog->AddressField()->setText(QStringLiteral(" 127.0.0.1 "));
            dialog->Buttons()->button(QDialogButtonBox::Ok)->click();
        });
        window.SettingsAction()->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(
            window.View()->toPlainText().contains(QStringLiteral("Listen at %1\n").arg(second)),
            kWaitMs);
        SendDatagram(second, "<22>after the settings");
        QTRY_VERIFY_WITH_TIMEOUT(
            window.View()->toPlainText().contains("INF:<22>after the settings"), kWaitMs);

        // Both changes went into the file, the port on its own line, the address added; the
        // other lines are as they were.
        QCOMPARE(QString::fromStdString(ReadWhole(path)),
                 QStringLiteral("port %1\r\nlogfilename %2\r\n# kept\r\nlevel debug\r\nodd "
                                "line\r\nlistenaddress 127.0.0.1\r\n")
                     .arg(second)
                     .arg(QString::fromStdString(logName)));
        QVERIFY(!std::filesystem::exists(path + KeyValueFile::kTempSuffix));
        ViewerSettings fresh;
        QVERIFY(fresh.LoadSettings(path));
        QCOMPARE(fresh.ListenPort(), second);
        QCOMPARE(fresh.ListenAddress(), std::string("127.0.0.1"));
        QCOMPARE(fresh.Level(), 7);
    }

    void boxChangesThatCannotBeSavedAreStillApplied() {
        // Settings from a folder that is not there: the file cannot be written.
        auto settings = MakeSettings();
        // MakeSettings was called for its port and log path alone. They are set in memory here, so
        // the window and its receiver can work while the path of the settings file stays unusable.
        ViewerSettings missing;
        QVERIFY(!missing.LoadSettings(folder_ + "gone/tarnicconf.txt"));
        missing.Set("port", std::to_string(port_).c_str());
        missing.Set("logfilename", settings->LogFileName().c_str());
        MainWindow window(missing, missing.LogFileName());
        window.show();
        QVERIFY(window.StartReceiver());
        const uint16_t second = FreeUdpPort();
        WhenAboutShows([&](AboutDialog* dialog) {
            dialog->PortField()->setText(QString::number(second));
            dialog->OkButton()->click();
        });
        window.AboutAction()->trigger();
        // The change takes effect although it could not be saved; the status bar tells the user
        // about the failed save.
        QCOMPARE(window.ReceiverControl().ListenPort(), second);
        // Just the beginning is compared, because the path follows it.
        QVERIFY2(window.statusBar()->currentMessage().startsWith(
                     QStringLiteral("The settings were not saved: cannot create ")),
                 qPrintable(window.statusBar()->currentMessage()));
        // A save must not create the absent folder in order to succeed.
        QVERIFY(!std::filesystem::exists(folder_ + "gone"));
    }

    void searchHidesRowsAndDetailListsTheMessage() {
        auto settings = MakeSettings();
        MainWindow window(*settings, settings->LogFileName());
        window.show();
        QVERIFY(window.StartReceiver());
        QTRY_VERIFY_WITH_TIMEOUT(window.View()->toPlainText().contains("Listen at"), kWaitMs);
        for (const std::string& datagram : FixtureDatagrams()) {
            SendDatagram(port_, datagram);
        }
        QTRY_VERIFY_WITH_TIMEOUT(window.View()->toPlainText().contains("#2 1a2b3c4d"), kWaitMs);
        QTableView* messages = window.Messages();
        // Rows are messages, not lines. The count comes from the model the table shows, so it
        // shrinks while a search hides rows.
        QCOMPARE(messages->model()->rowCount(), 6);
        // Colour by status: the bounced message's row is not the delivered one's colour.
        QVERIFY(messages->model()->index(2, 0).data(Qt::BackgroundRole) !=
                messages->model()->index(3, 0).data(Qt::BackgroundRole));
        QCOMPARE(messages->model()->index(2, 5).data().toString(), QStringLiteral("bounced"));

        QTest::keyClicks(window.SearchField(), "Dave@Local.test");
        QCOMPARE(messages->model()->rowCount(), 2);
        QCOMPARE(messages->model()->index(0, 1).data().toString(),
                 QStringLiteral("2b3c4d5e-20261216-010206-004"));
        // The search narrows the line view together with the table.
        const QStringList shown = window.View()->VisibleLines();
        QCOMPARE(shown.size(), 3);  // accepted, bounce, the bounce's delivery
        for (const QString& line : shown) {
            QVERIFY2(line.contains("dave@local.test"), qPrintable(line));
        }

        window.SearchField()->clear();
        QTest::keyClicks(window.SearchField(), "note.42");  // a Message-ID
        QCOMPARE(messages->model()->rowCount(), 1);
        // Selecting a row fills the detail pane, which the following checks read.
        messages->selectRow(0);
        // Every line of the message and its conversation that the window received (not the
        // debug line, above the filter), in order.
        QStringList detail = window.Detail()->toPlainText().split('\n', Qt::SkipEmptyParts);
        QStringList marks;
        for (const QString& line : detail) {
            // Fields count from 0 at each blank: in "INF:<22>Dec 16 00:55:10 mx MAILD[100]: #3
            // ..." fields 4 and 5 are "MAILD[100]:" and "#3".
            marks << line.section(' ', 4, 5);
        }
        QCOMPARE(marks, (QStringList{"MAILD[100]: #3", "MAILD[100]: #4", "MAILD[100]: #6",
                                     "MAILD[100]: #7", "MAILD[100]: #8", "MAILD[100]: #9",
                                     "MAILD[100]: #10", "RUNDLE[200]: #1", "RUNDLE[202]: #1",
                                     "RUNDLE[202]: #2"}));
        QVERIFY(detail.first().startsWith(
            "INF:<22>Dec 16 00:55:10 mx MAILD[100]: #3 S00A3F21C: connect"));

        // A later line of the selected message reaches the detail pane too.
        SendDatagram(port_,
                     "<22>Dec 16 02:00:01 mx RUNDLE[202]: #3 "
                     "1a2b3c4d-20261216-005516-123: late line");
        QTRY_VERIFY_WITH_TIMEOUT(window.Detail()->toPlainText().contains("late line"), kWaitMs);

        window.SearchField()->clear();
        // Still 6: the late line joined its message and did not make a new row.
        QCOMPARE(messages->model()->rowCount(), 6);
        QCOMPARE(window.LostLabel()->text(), QStringLiteral("Lost lines: 0"));
    }

    void floodKeepsTheWindowResponsiveAndCountsLostLines() {
        // 50000 lines of at most 59 bytes come to about 3 MB, far below this limit, so the log
        // reaches no size limit during the flood.
        auto settings = MakeSettings("logsize 100000000\r\n");
        MainWindow window(*settings, settings->LogFileName());
        window.show();
        QVERIFY(window.StartReceiver());
        QTRY_VERIFY_WITH_TIMEOUT(window.View()->toPlainText().contains("Listen at"), kWaitMs);
        int ticks = 0;
        // Its timeouts are delivered by the window's own event loop, so a tick means that the loop
        // was not held up by incoming lines.
        QTimer probe;
        QObject::connect(&probe, &QTimer::timeout, [&ticks] { ++ticks; });
        probe.start(20);

        constexpr int kFlood = 50000;
        // The number after "#" is what the receiver uses to find gaps, so the sequence must rise
        // by one with each line.
        auto line = [](int seq) {
            return "<22>Dec 16 14:00:00 mx FLOOD[4242]: #" + std::to_string(seq) + " line " +
                   std::to_string(seq);
        };
        std::atomic<bool> done{false};
        const uint16_t port = port_;
        std::thread sender([&] {
            // One socket serves the whole flood, whereas SendDatagram would open and close one for
            // every line.
            int fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            for (int seq = 1; seq <= kFlood; ++seq) {
                const std::string bytes = line(seq);
                sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof to);
                // A pause of 20 ms after every 1000 lines makes 50 pauses, about a second in all.
                // Datagrams may still be dropped when the socket buffer is full; the test allows
                // for that and checks the count instead.
                if (seq % 1000 == 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            }
            close(fd);
            done.store(true);
        });
        // Counts by tag, so the viewer's own lines, such as a warning about lost ones, are left
        // out.
        auto floodLines = [&window] {
            size_t count = 0;
            for (size_t i = 0; i < window.Model().LineCount(); ++i) {
                count += window.Model().Line(i).tag == "FLOOD" ? 1 : 0;
            }
            return count;
        };
        // This wait keeps the event loop running, which a bare join would block for the length of
        // the flood. After done is set, the join has almost nothing left to wait for.
        QTRY_VERIFY_WITH_TIMEOUT(done.load(), 120000);
        sender.join();
        // Read now, before the waits below add ticks of their own.
        const int ticksAfterFlood = ticks;
        // Lines lost after the last one received show only with a later line: send one more
        // at a time, until one arrives.
        int last = kFlood;
        // Stays 0 until a line numbered above kFlood arrives, which ends the loop below.
        uint64_t highest = 0;
        for (int tries = 0; tries < 100 && highest == 0; ++tries) {
            // Each try uses the next number, 50001, 50002 and so on, so an extra line that is
            // itself lost is counted by the following one.
            SendDatagram(port_, line(++last));
            QTest::qWait(300);
            for (size_t i = 0; i < window.Model().LineCount(); ++i) {
                const LogLine& l = window.Model().Line(i);
                if (l.tag == "FLOOD" && l.seq > kFlood) {
                    highest = l.seq;
                }
            }
        }
        QVERIFY(highest > 0);
        // The window took the lines in rounds while its timers kept firing.
        QVERIFY(ticksAfterFlood > 0);
        const uint64_t received = floodLines();
        // Each number from 1 to highest was either received or lost. With highest 50001 and 48000
        // lines received, the count must be 2001.
        QCOMPARE(window.ReceiverControl().LostLines(), highest - received);
        // The label catches up through the event loop, hence a wait and not a direct comparison.
        QTRY_COMPARE_WITH_TIMEOUT(window.LostLabel()->text(),
                                  QStringLiteral("Lost lines: %1").arg(highest - received),
                                  kWaitMs);
        qInfo("flood: %llu of %llu lines received", static_cast<unsigned long long>(received),
              static_cast<unsigned long long>(highest));
        window.close();
    }

    void screenshots() {
        const char* folder = std::getenv("BREVLIN_SCREENSHOT_DIR");
        // An empty value counts as not set. QSKIP leaves the function, so a normal run writes no
        // pictures.
        if (folder == nullptr || folder[0] == '\0') {
            QSKIP("BREVLIN_SCREENSHOT_DIR not set");
        }
        auto settings = MakeSettings("level debug\r\n");
        MainWindow window(*settings, settings->LogFileName());
        window.resize(1280, 720);
        window.show();
        QVERIFY(window.StartReceiver());
        QTRY_VERIFY_WITH_TIMEOUT(window.View()->toPlainText().contains("Listen at"), kWaitMs);
        for (const std::string& datagram : FixtureDatagrams()) {
            SendDatagram(port_, datagram);
        }
        QTRY_VERIFY_WITH_TIMEOUT(window.View()->toPlainText().contains("#2 1a2b3c4d"), kWaitMs);
        window.Messages()->selectRow(2);
        // Gives the window time to paint the selection before it is grabbed.
        QTest::qWait(300);
        QVERIFY(window.grab().save(QString::fromLatin1(folder) + "/tarnic.png"));
        QTest::keyClicks(window.SearchField(), "dave@local.test");
        // Row 0 is the first row the search has left visible, so the selection has to follow the
        // typing.
        window.Messages()->selectRow(0);
        QTest::qWait(300);
        QVERIFY(window.grab().save(QString::fromLatin1(folder) + "/tarnic-search.png"));
    }
};

// Provides main, which creates the QApplication before the tests run. The class uses Q_OBJECT in a
// .cc file, so the moc output is included below it, where the full class is known.
QTEST_MAIN(MainWindowTest)
#include "main_window_qtest.moc"
