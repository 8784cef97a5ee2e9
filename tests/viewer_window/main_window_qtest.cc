// Window tests of tarnic on Qt's offscreen platform: menus and the severity filter, Clear,
// the About box and its port change, the display's trimming and a close while datagrams
// arrive.
#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTimer>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include "viewer/viewer_settings.h"
#include "viewer/window/about_dialog.h"
#include "viewer/window/log_view.h"
#include "viewer/window/main_window.h"

#include "fixtures/reserved_port.h"

namespace {

constexpr int kWaitMs = 20000;

// The window's receiver binds the number itself, later: a reserved one, so no parallel test
// takes it.
uint16_t FreeUdpPort() { return test_ports::ReservedPort(); }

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
        texts << action->text();
    }
    return texts;
}

// Runs `act` on the modal dialog as soon as it is shown.
void WhenAboutShows(std::function<void(AboutDialog*)> act) {
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [poll, act] {
        auto* dialog = qobject_cast<AboutDialog*>(QApplication::activeModalWidget());
        if (dialog != nullptr && dialog->isVisible()) {
            poll->stop();
            poll->deleteLater();
            act(dialog);
        }
    });
    poll->start(20);
}

}  // namespace

class MainWindowTest : public QObject {
    Q_OBJECT

  private:
    std::string folder_;
    uint16_t port_ = 0;

    std::unique_ptr<ViewerSettings> MakeSettings(const std::string& extra = "") {
        port_ = FreeUdpPort();
        {
            std::ofstream out(folder_ + "tarnicconf.txt", std::ios::trunc);
            out << "port " << port_ << "\r\nlogfilename " << folder_ << "maillog.txt\r\n" << extra;
        }
        std::filesystem::remove(folder_ + "maillog.txt");
        auto settings = std::make_unique<ViewerSettings>();
        settings->LoadSettings(folder_ + "tarnicconf.txt");
        return settings;
    }

  private slots:
    void initTestCase() {
        char pattern[] = "/tmp/tarnic-window-XXXXXX";
        QVERIFY(mkdtemp(pattern) != nullptr);
        folder_ = std::string(pattern) + "/";
    }

    void cleanupTestCase() { std::filesystem::remove_all(folder_); }

    void captionMenusAndWhiteText() {
        auto settings = MakeSettings();
        MainWindow window(*settings, settings->LogFileName());
        QCOMPARE(window.windowTitle(), QStringLiteral("TARNIC"));
        QStringList titles;
        for (QAction* action : window.menuBar()->actions()) {
            titles << action->text();
        }
        QCOMPARE(titles, (QStringList{"File(&F)", "Severity(&S)", "Help(&H)"}));
        const QList<QAction*> menus = window.menuBar()->actions();
        QCOMPARE(MenuTexts(menus[0]->menu()), (QStringList{"Clear", "Exit(&X)"}));
        QCOMPARE(MenuTexts(menus[1]->menu()),
                 (QStringList{"Debug", "Info", "Notice", "Warning", "Error", "Critical", "Alert",
                              "Emergency"}));
        QCOMPARE(MenuTexts(menus[2]->menu()), (QStringList{"About(&A) ..."}));
        QVERIFY(window.View()->isReadOnly());
        QCOMPARE(window.View()->palette().color(QPalette::Base), QColor(Qt::white));
        QCOMPARE(window.centralWidget(), window.View());
    }

    void severityMenuHasOneCheckAndSetsTheFilter() {
        auto settings = MakeSettings();
        MainWindow window(*settings, settings->LogFileName());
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
        QTRY_VERIFY_WITH_TIMEOUT(window.View()->toPlainText().contains("INF:<22>info before"),
                                 kWaitMs);
        window.SeverityAction(7)->trigger();  // Debug
        SendDatagram(port_, "<23>debug after");
        QTRY_VERIFY_WITH_TIMEOUT(window.View()->toPlainText().contains("DBG:<23>debug after"),
                                 kWaitMs);
        QVERIFY(!window.View()->toPlainText().contains("debug before"));
        window.SeverityAction(3)->trigger();  // Error
        SendDatagram(port_, "<20>warning");
        SendDatagram(port_, "<19>error");
        QTRY_VERIFY_WITH_TIMEOUT(window.View()->toPlainText().contains("ERR:<19>error"), kWaitMs);
        QVERIFY(!window.View()->toPlainText().contains("warning"));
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
        QTRY_VERIFY_WITH_TIMEOUT(!window.View()->toPlainText().isEmpty(), kWaitMs);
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
        const QString first = QStringLiteral("Listen at %1\n").arg(port_);
        QTRY_VERIFY_WITH_TIMEOUT(window.View()->toPlainText().contains(first), kWaitMs);

        // The same port: nothing restarts.
        QString shownPort;
        WhenAboutShows([&](AboutDialog* dialog) {
            shownPort = dialog->PortField()->text();
            QCOMPARE(dialog->windowTitle(), QStringLiteral("About TARNIC"));
            dialog->reject();  // Escape and the close box do not close it
            QVERIFY(dialog->isVisible());
            dialog->OkButton()->click();
        });
        window.AboutAction()->trigger();
        QCOMPARE(shownPort, QString::number(port_));
        QTest::qWait(1500);
        QCOMPARE(window.View()->toPlainText().count("Listen at"), 1);

        // Another port: the receiver binds it and says so.
        const uint16_t second = FreeUdpPort();
        WhenAboutShows([&](AboutDialog* dialog) {
            dialog->PortField()->setText(QString::number(second));
            dialog->OkButton()->click();
        });
        window.AboutAction()->trigger();
        QCOMPARE(window.ReceiverControl().ListenPort(), second);
        QTRY_VERIFY_WITH_TIMEOUT(
            window.View()->toPlainText().contains(QStringLiteral("Listen at %1\n").arg(second)),
            kWaitMs);
        SendDatagram(second, "<22>after the change");
        QTRY_VERIFY_WITH_TIMEOUT(window.View()->toPlainText().contains("INF:<22>after the change"),
                                 kWaitMs);
    }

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
        QFETCH(QString, text);
        QFETCH(int, port);
        QCOMPARE(static_cast<int>(AboutDialog::ParsePortText(text)), port);
    }

    void displayKeepsItsLineLimit() {
        auto settings = MakeSettings("displine 200\r\n");
        MainWindow window(*settings, settings->LogFileName());
        LogView* view = window.View();
        QCOMPARE(view->LineCount(), size_t{0});
        std::string lines;
        for (int i = 1; i <= 201; ++i) {
            lines += "INF:line " + std::to_string(i) + "\r\n";
        }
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
        std::atomic<bool> sending{true};
        const uint16_t port = port_;
        std::thread sender([&sending, port] {
            int n = 0;
            while (sending.load()) {
                SendDatagram(port, "<22>flood " + std::to_string(n++));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        QTest::qWait(300);
        QElapsedTimer timer;
        timer.start();
        window.close();
        const qint64 elapsed = timer.elapsed();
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
};

QTEST_MAIN(MainWindowTest)
#include "main_window_qtest.moc"
