// The server's main window: its life is the server's run. Creating it starts the SMTP and
// then the POP3 listener, the cleanup and send timers, and one round of each at once;
// closing it (the close box, or SIGINT/SIGTERM on a machine without a display) stops the
// listeners, kills the timers and releases the single-instance claim, in that order.
// SIGHUP re-reads the settings (ReloadSettings) and restarts the round timers with them.
// A service manager that started the server for a Type=notify unit (NOTIFY_SOCKET) is told
// "READY=1" once every listener that could listen does, "RELOADING=1" then "READY=1" around
// a SIGHUP's reload, and "STOPPING=1" when the shut-down begins.
// Without a display the window is not drawn: its shown/hidden state is kept so that a
// front end can present it, and a later start's request to show it is honoured there.
// Only on the main thread.
#pragma once

#include <array>
#include <cstdint>

#include "platform/event_loop.h"
#include "platform/single_instance.h"

#include "server/runtime/config.h"
#include "server/core/listener.h"

class MainWindow {
  public:
    // Timer numbers: 1 hides the window 3 seconds after start, 2 is the cleanup round,
    // 3 the send round.
    static constexpr int kHideTimer = 1;
    static constexpr int kCleanupTimer = 2;
    static constexpr int kSendTimer = 3;
    static constexpr uint32_t kHideAfterMs = 3000;

    // Borrows the loop and the single-instance claim; both must outlive the window.
    MainWindow(platform::EventLoop& loop, platform::SingleInstance& instance);
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // Runs the window until it is closed; returns once the shut-down order has run. Returns
    // the process's exit status: 0, or 1 when neither service could listen (then the
    // window closes at once, after logging why).
    int Run();

    // The close box: ends the window's loop (the shut-down runs as Run returns).
    void Close();
    // A later start of the server asked to see the window: show it.
    void Show();
    void Hide();
    bool IsVisible() const { return visible_; }

  private:
    void Initialize();
    void Destroy();
    void StartRoundTimer(int timer, Config::Seconds every, void (*round)());
    // The number of services that were meant to run (worker count not 0, TLS port set)
    // but do not listen on every address. `started`: what StartListener,
    // StartTlsListener and StartSubmissionListener returned for SMTP, POP3, SMTPS, POP3S
    // and the submission port. `meant` gets how many were meant to run.
    int ServicesNotListening(const std::array<bool, 5>& started, int& meant);

    platform::EventLoop& loop_;
    platform::SingleInstance& instance_;
    ListenerControl smtp_;
    ListenerControl pop3_;
    // The implicit-TLS ports (SMTPSPORT, POP3SPORT), each with its own pool.
    ListenerControl smtps_;
    ListenerControl pop3s_;
    // The submission port (SUBMISSIONPORT), with its own pool.
    ListenerControl submission_;
    bool visible_ = false;
    int exitStatus_ = 0;
};
