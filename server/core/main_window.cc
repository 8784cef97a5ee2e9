#include "server/core/main_window.h"

#include <csignal>
#include <cstdint>

#include "platform/process.h"

#include "common/key_value_table.h"

#include "server/log/syslog_client.h"
#include "server/runtime/process_objects.h"
#include "server/runtime/server_settings.h"
#include "server/core/housekeeping.h"
#include "server/core/session_factory.h"

namespace {

// The longest interval the event loop is given: a round interval in seconds from the
// settings may exceed what milliseconds in 32 bits can hold; it is clamped rather than
// wrapped into a short interval.
constexpr uint64_t kLongestIntervalMs = 0x7FFFFFFF;

}  // namespace

MainWindow::MainWindow(platform::EventLoop& loop, platform::SingleInstance& instance)
    : loop_(loop), instance_(instance) {}

MainWindow::~MainWindow() = default;

void MainWindow::Run() {
    Initialize();
    loop_.Run();
    Destroy();
}

void MainWindow::Close() { loop_.Quit(1); }

void MainWindow::Show() { visible_ = true; }

void MainWindow::Hide() { visible_ = false; }

void MainWindow::Initialize() {
    Show();
    // The close box of a machine without a display.
    loop_.HandleSignal(SIGINT, [this] { Close(); });
    loop_.HandleSignal(SIGTERM, [this] { Close(); });
    // Programs the server started are reaped as they end.
    loop_.HandleSignal(SIGCHLD, [] { platform::ReapChildren(); });
    const int showFd = instance_.ShowRequestDescriptor();
    if (showFd >= 0) {
        loop_.Watch(showFd, [this] {
            if (instance_.TakeShowRequest()) Show();
        });
    }

    loop_.SetTimer(kHideTimer, kHideAfterMs, [this] {
        Hide();
        loop_.KillTimer(kHideTimer);
    });

    if (!StartListener(smtp_, kServiceSmtp))
        ServerLog().Log("SMTP thread start failed.", kSeverityError);
    if (!StartListener(pop3_, kServicePop3))
        ServerLog().Log("POP3 thread start failed.", kSeverityError);
    if (!StartTlsListener(smtps_, kServiceSmtp))
        ServerLog().Log("SMTPS thread start failed.", kSeverityError);
    if (!StartTlsListener(pop3s_, kServicePop3))
        ServerLog().Log("POP3S thread start failed.", kSeverityError);

    StartRoundTimer(kCleanupTimer, "CLEANUPTIMER", &CleanupRound);
    StartRoundTimer(kSendTimer, "SENDMAILROUNDTIMER", &SendMailRound);

    CleanupRound();
    SendMailRound();
}

void MainWindow::StartRoundTimer(int timer, const char* setting, void (*round)()) {
    const uint64_t ms = static_cast<uint64_t>(Settings().GetInt(setting)) * 1000u;
    // An interval of 0 would run the round without pause; such a timer is not started and
    // the round runs only once at start.
    if (ms == 0) return;
    const uint32_t interval =
        static_cast<uint32_t>(ms < kLongestIntervalMs ? ms : kLongestIntervalMs);
    loop_.SetTimer(timer, interval, round);
}

void MainWindow::Destroy() {
    StopListener(smtp_);
    StopListener(pop3_);
    StopListener(smtps_);
    StopListener(pop3s_);
    loop_.KillTimer(kCleanupTimer);
    loop_.KillTimer(kSendTimer);
    loop_.KillTimer(kHideTimer);
    instance_.Release();
    visible_ = false;
}
