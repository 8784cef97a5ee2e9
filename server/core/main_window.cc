#include "server/core/main_window.h"

#include <array>
#include <csignal>
#include <cstdint>

#include "platform/process.h"
#include "platform/service_manager.h"

#include "common/key_value_table.h"

#include "server/log/syslog_client.h"
#include "server/runtime/config.h"
#include "server/runtime/process_objects.h"
#include "server/runtime/server_settings.h"
#include "server/core/housekeeping.h"
#include "server/core/session_factory.h"
#include "server/core/settings_reload.h"

namespace {

// The longest interval the event loop is given: a round interval in seconds from the
// settings may exceed what milliseconds in 32 bits can hold; it is clamped rather than
// wrapped into a short interval.
constexpr uint64_t kLongestIntervalMs = 0x7FFFFFFF;

}  // namespace

MainWindow::MainWindow(platform::EventLoop& loop, platform::SingleInstance& instance)
    : loop_(loop), instance_(instance) {}

MainWindow::~MainWindow() = default;

int MainWindow::Run() {
    Initialize();
    loop_.Run();
    Destroy();
    return exitStatus_;
}

void MainWindow::Close() { loop_.Quit(1); }

void MainWindow::Show() { visible_ = true; }

void MainWindow::Hide() { visible_ = false; }

void MainWindow::Initialize() {
    Show();
    // The close box of a machine without a display.
    loop_.HandleSignal(SIGINT, [this] { Close(); });
    loop_.HandleSignal(SIGTERM, [this] { Close(); });
    // Settings are read anew; the round timers take their new intervals. The service
    // manager holds `systemctl reload` until the server is ready again.
    loop_.HandleSignal(SIGHUP, [this] {
        platform::NotifyServiceManager(("RELOADING=1\n" + platform::MonotonicUsecLine()).c_str());
        ReloadSettings();
        StartRoundTimer(kCleanupTimer, CurrentConfig().cleanupTimer, &CleanupRound);
        StartRoundTimer(kSendTimer, CurrentConfig().sendmailRoundTimer, &SendMailRound);
        platform::NotifyServiceManager("READY=1");
    });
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

    const bool smtpStarted = StartListener(smtp_, kServiceSmtp) != 0;
    if (!smtpStarted) ServerLog().Log("SMTP thread start failed.", kSeverityError);
    const bool pop3Started = StartListener(pop3_, kServicePop3) != 0;
    if (!pop3Started) ServerLog().Log("POP3 thread start failed.", kSeverityError);
    const bool smtpsStarted = StartTlsListener(smtps_, kServiceSmtp) != 0;
    if (!smtpsStarted) ServerLog().Log("SMTPS thread start failed.", kSeverityError);
    const bool pop3sStarted = StartTlsListener(pop3s_, kServicePop3) != 0;
    if (!pop3sStarted) ServerLog().Log("POP3S thread start failed.", kSeverityError);
    const bool submissionStarted = StartSubmissionListener(submission_) != 0;
    if (!submissionStarted) ServerLog().Log("SUBMISSION thread start failed.", kSeverityError);
    int meant = 0;
    const int failed = ServicesNotListening(
        {smtpStarted, pop3Started, smtpsStarted, pop3sStarted, submissionStarted}, meant);
    if (failed != 0) {
        // A server that serves nothing, or half of what it was set to serve, must not look
        // like it runs (to systemd, a script): the fault is for them to show.
        ServerLog().Log(failed == meant
                            ? "No service could listen (see above); the server ends."
                            : "A service could not listen (see above); the server ends.",
                        kSeverityError);
        exitStatus_ = 1;
        Close();
        return;
    }
    // Every listener that could listen does: clients are served from now on.
    platform::NotifyServiceManager("READY=1");

    StartRoundTimer(kCleanupTimer, CurrentConfig().cleanupTimer, &CleanupRound);
    StartRoundTimer(kSendTimer, CurrentConfig().sendmailRoundTimer, &SendMailRound);

    CleanupRound();
    SendMailRound();
}

int MainWindow::ServicesNotListening(const std::array<bool, 5>& started, int& meant) {
    // A listener reports as soon as its sockets are open; the wait only bounds a thread that
    // cannot even get that far.
    constexpr int kListenWaitMs = 30000;
    const std::array<ListenerControl*, 5> controls = {&smtp_, &pop3_, &smtps_, &pop3s_,
                                                      &submission_};
    meant = 0;
    int failed = 0;
    for (size_t i = 0; i < controls.size(); ++i) {
        ListenerControl* control = controls[i];
        const bool hasThread = control->thread.joinable();
        // A started service without a thread is off (0 workers, or no TLS port set).
        if (started[i] && !hasThread) continue;
        ++meant;
        if (!hasThread || !WaitUntilListening(*control, kListenWaitMs)) ++failed;
    }
    return failed;
}

void MainWindow::StartRoundTimer(int timer, Config::Seconds every, void (*round)()) {
    const uint64_t ms = static_cast<uint64_t>(every.count()) * 1000u;
    // An interval of 0 would run the round without pause; such a timer is not started and
    // the round runs only once at start.
    loop_.KillTimer(timer);
    if (ms == 0) return;
    const uint32_t interval =
        static_cast<uint32_t>(ms < kLongestIntervalMs ? ms : kLongestIntervalMs);
    loop_.SetTimer(timer, interval, round);
}

void MainWindow::Destroy() {
    platform::NotifyServiceManager("STOPPING=1");
    StopListener(smtp_);
    StopListener(pop3_);
    StopListener(smtps_);
    StopListener(pop3s_);
    StopListener(submission_);
    loop_.KillTimer(kCleanupTimer);
    loop_.KillTimer(kSendTimer);
    loop_.KillTimer(kHideTimer);
    instance_.Release();
    visible_ = false;
}
