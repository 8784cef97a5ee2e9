#include "viewer/headless_viewer.h"

#include <csignal>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "platform/event_loop.h"

#include "viewer/parent_watch.h"
#include "viewer/receiver_output.h"
#include "viewer/receiver_thread.h"

namespace {

// Prints shown text to standard output, CR LF as LF; drops it without --console.
class ConsoleOutput : public ReceiverOutput {
  public:
    explicit ConsoleOutput(bool print) : print_(print) {}

    void ShowText(const char* text, size_t length) override {
        if (!print_) {
            return;
        }
        std::string lines;
        lines.reserve(length);
        for (size_t i = 0; i < length; ++i) {
            if (text[i] == '\r' && i + 1 < length && text[i + 1] == '\n') {
                continue;
            }
            lines.push_back(text[i]);
        }
        std::fwrite(lines.data(), 1, lines.size(), stdout);
        std::fflush(stdout);
    }

  private:
    bool print_;
};

// Points the standard streams that the headless viewer does not use at /dev/null. A viewer
// started in the background (by the mail server) must not keep its starter's pipes open:
// whoever reads the starter's output to its end would wait for the viewer to end too.
void DetachStandardStreams(bool keepOutput) {
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) {
        return;
    }
    dup2(null, STDIN_FILENO);
    if (!keepOutput) {
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
    }
    close(null);
}

}  // namespace

int RunHeadlessViewer(const ViewerOptions& options, const ViewerSettings& settings,
                      platform::SingleInstance& instance) {
    ConsoleOutput output(options.console);
    Receiver receiver(settings, ResolveInFolder(options.programFolder, settings.LogFileName()),
                      output);
    platform::EventLoop loop;
    loop.HandleSignal(SIGTERM, [&loop] { loop.Quit(0); });
    loop.HandleSignal(SIGINT, [&loop] { loop.Quit(0); });
    int showFd = instance.ShowRequestDescriptor();
    if (showFd >= 0) {
        loop.Watch(showFd, [&instance] { instance.TakeShowRequest(); });
    }
    if (options.parentPid > 0) {
        const long parent = options.parentPid;
        loop.SetTimer(1, kParentPollMs, [&loop, parent] {
            if (ParentGone(parent)) {
                loop.Quit(0);
            }
        });
    }
    receiver.SetSeverityFilter(settings.Level());
    if (!receiver.Start(settings.ListenPort())) {
        std::fprintf(stderr, "tarnic: cannot start the receiver thread\n");
        return 1;
    }
    DetachStandardStreams(options.console);
    int code = loop.Run();
    receiver.Stop();
    return code;
}
