// MainWindow: the viewer's one window ("TARNIC"). Menus File (Settings, Clear, Exit),
// Severity (Debug ... Emergency, one checked, the `level` setting at start) and Help
// (About); a search field; the messages view (one row per message or refused command,
// coloured by status) beside the received lines (coloured by severity); below them the
// detail pane with every line of the selected message or conversation, in order; and a
// status line with the count of lines lost on the way. The receiver's text is queued
// without waiting and taken in batches by a timer every 100 ms, so a flood of lines never
// freezes the window. The window stops the receiver when it closes and restarts it when
// the Settings or About box changes the address or port, and writes what the box changed
// into the settings file (the status line tells when that fails). Only on the GUI thread.
#pragma once

#include <QByteArray>
#include <QMainWindow>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "viewer/message_model.h"
#include "viewer/receiver_output.h"
#include "viewer/receiver_thread.h"
#include "viewer/viewer_settings.h"

class QAction;
class QActionGroup;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QTableView;
class QTimer;
class LogView;
class MessageFilter;
class MessageTable;

// The model keeps at most this many lines; past it the older half is let go.
inline constexpr size_t kModelLineLimit = 200000;
// Lines taken from the receiver's queue per timer round.
inline constexpr int kLinesPerRound = 5000;
inline constexpr int kDrainIntervalMs = 100;

class MainWindow : public QMainWindow {
    Q_OBJECT
  public:
    // `settings` must outlive the window and stay unchanged; the boxes save their changes
    // to the file it was loaded from (its SettingsPath), never into it. `logFilePath` is
    // the host path of the log file. The receiver is not started yet.
    MainWindow(const ViewerSettings& settings, const std::string& logFilePath,
               QWidget* parent = nullptr);
    // Stops the receiver before anything it could post to is gone.
    ~MainWindow() override;

    // Starts the receiver on the `port` and `listenaddress` settings. False when its thread
    // could not start.
    bool StartReceiver();
    // The About box's OK: another port stops the receiver and starts one on the new port;
    // the same port changes nothing.
    void ChangeListenPort(uint16_t port);
    // The Settings box's OK: as ChangeListenPort, for the address as well.
    void ChangeListen(const std::string& address, uint16_t port);

    // Brings the window to the front (a second start of the viewer asks for it).
    void ShowToFront();

    // Takes the queued text now, as the timer does (for tests).
    void TakeQueuedText();

    LogView* View() const { return view_; }
    QTableView* Messages() const { return messages_; }
    QPlainTextEdit* Detail() const { return detail_; }
    QLineEdit* SearchField() const { return search_; }
    QLabel* LostLabel() const { return lostLabel_; }
    const MessageModel& Model() const { return model_; }
    Receiver& ReceiverControl() { return receiver_; }
    // The Severity item of severity 0..7, and the other menu items (for tests).
    QAction* SeverityAction(int severity) const { return severityActions_[severity]; }
    QAction* SettingsAction() const { return settingsAction_; }
    QAction* ClearAction() const { return clearAction_; }
    QAction* ExitAction() const { return exitAction_; }
    QAction* AboutAction() const { return aboutAction_; }

  public slots:
    void ShowAbout();
    void ShowSettings();

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    // Queues the receiver's text for the GUI thread without waiting for it.
    class QueuedOutput : public ReceiverOutput {
      public:
        explicit QueuedOutput(MainWindow* window) : window_(window) {}
        void ShowText(const char* text, size_t length) override;

      private:
        MainWindow* window_;
    };

    void ShowLines(const QByteArray& text, int lineCount);
    void BuildMenus();
    void BuildViews();
    void ChooseSeverity(int severity);
    void Search(const QString& text);
    void ShowDetail();
    void ClearAll();
    // Writes the settings a box changed into the settings file (nothing for none).
    void SaveChanges(const std::vector<SettingChange>& changes);

    const ViewerSettings& settings_;
    LogView* view_ = nullptr;
    QTableView* messages_ = nullptr;
    QPlainTextEdit* detail_ = nullptr;
    QLineEdit* search_ = nullptr;
    QLabel* lostLabel_ = nullptr;
    QTimer* drainTimer_ = nullptr;
    MessageModel model_;
    MessageTable* table_ = nullptr;
    MessageFilter* filter_ = nullptr;
    QAction* severityActions_[8] = {};
    QActionGroup* severityGroup_ = nullptr;
    QAction* settingsAction_ = nullptr;
    QAction* clearAction_ = nullptr;
    QAction* exitAction_ = nullptr;
    QAction* aboutAction_ = nullptr;
    std::mutex queueLock_;
    QByteArray queue_;       // text from the receiver not yet taken; guarded by queueLock_
    QByteArray unfinished_;  // the start of a line whose end has not come yet
    int selectedRow_ = -1;   // source row shown in the detail pane
    QueuedOutput output_;
    Receiver receiver_;  // after output_: it is stopped before output_ goes
};
