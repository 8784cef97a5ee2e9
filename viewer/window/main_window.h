// MainWindow: the viewer's one window ("TARNIC"): the menus File (Clear, Exit), Severity
// (Debug ... Emergency, one checked, Info at start) and Help (About), the LogView filling
// it, and the Receiver whose text it shows. The receiver hands its text over by a queued
// call, so it never waits for this window; the window stops the receiver when it closes
// and restarts it when the About box changes the port. Only on the GUI thread.
#pragma once

#include <QByteArray>
#include <QMainWindow>
#include <cstdint>
#include <string>

#include "viewer/receiver_output.h"
#include "viewer/receiver_thread.h"
#include "viewer/viewer_settings.h"

class QAction;
class QActionGroup;
class LogView;

class MainWindow : public QMainWindow {
    Q_OBJECT
  public:
    // `settings` must outlive the window and stay unchanged; `logFilePath` is the host
    // path of the log file. The receiver is not started yet.
    MainWindow(const ViewerSettings& settings, const std::string& logFilePath,
               QWidget* parent = nullptr);
    // Stops the receiver before anything it could post to is gone.
    ~MainWindow() override;

    // Starts the receiver on the `port` setting. False when its thread could not start.
    bool StartReceiver();
    // The About box's OK: another port stops the receiver and starts one on the new port;
    // the same port changes nothing.
    void ChangeListenPort(uint16_t port);

    // Brings the window to the front (a second start of the viewer asks for it).
    void ShowToFront();

    LogView* View() const { return view_; }
    Receiver& ReceiverControl() { return receiver_; }
    // The Severity item of severity 0..7, and the other menu items (for tests).
    QAction* SeverityAction(int severity) const { return severityActions_[severity]; }
    QAction* ClearAction() const { return clearAction_; }
    QAction* ExitAction() const { return exitAction_; }
    QAction* AboutAction() const { return aboutAction_; }

  public slots:
    void ShowAbout();

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    // Moves the receiver's text to the GUI thread without waiting for it.
    class QueuedOutput : public ReceiverOutput {
      public:
        explicit QueuedOutput(MainWindow* window) : window_(window) {}
        void ShowText(const char* text, size_t length) override;

      private:
        MainWindow* window_;
    };

    void ShowReceivedText(const QByteArray& text);
    void BuildMenus();
    void ChooseSeverity(int severity);

    const ViewerSettings& settings_;
    LogView* view_ = nullptr;
    QAction* severityActions_[8] = {};
    QActionGroup* severityGroup_ = nullptr;
    QAction* clearAction_ = nullptr;
    QAction* exitAction_ = nullptr;
    QAction* aboutAction_ = nullptr;
    QueuedOutput output_;
    Receiver receiver_;  // after output_: it is stopped before output_ goes
};
