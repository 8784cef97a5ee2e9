/*
 * Starts programs that lie beside the running executable and collects ended children. A start
 * reaps earlier children, checks the target file, builds the environment and argument vectors, and
 * hands them to posix_spawn with two holder objects that set the child's signals and close its
 * extra descriptors. The vectors point into local strings, which must stay unchanged until the
 * spawn returns.
 */
#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/device_root.h"

extern char** environ;

namespace platform {

namespace {

// The file type is tested because a searchable folder passes X_OK too.
bool IsExecutableFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The attributes a started program needs whatever the server has done to its own
// signals: default handling of the ones the server catches or ignores, nothing blocked.
class SpawnAttributes {
  public:
    // A failed init is remembered in ok_, so that the destructor does not destroy attributes that
    // were never set up.
    SpawnAttributes() { ok_ = posix_spawnattr_init(&attr_) == 0; }
    ~SpawnAttributes() {
        if (ok_) posix_spawnattr_destroy(&attr_);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    int Prepare() {
        if (!ok_) return ENOMEM;
        sigset_t defaults;
        sigemptyset(&defaults);
        // An ignored signal stays ignored across exec, so without this a child could inherit, for
        // example, an ignored SIGPIPE.
        for (int signo : {SIGCHLD, SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, signo);
        sigset_t empty;
        sigemptyset(&empty);
        int error = posix_spawnattr_setsigdefault(&attr_, &defaults);
        if (error == 0) error = posix_spawnattr_setsigmask(&attr_, &empty);
        // The two signal sets take effect in the child only when these flags are set.
        if (error == 0)
            error =
                posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        return error;
    }
    const posix_spawnattr_t* Get() const { return &attr_; }

  private:
    posix_spawnattr_t attr_;
    bool ok_ = false;
};

// Closes every descriptor above stderr in the child: a listening socket or a mailbox
// file that some part opened without close-on-exec must not live on in the program.
class SpawnFileActions {
  public:
    SpawnFileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnFileActions() {
        if (ok_) posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;

    int Prepare() {
        if (!ok_) return ENOMEM;
        return posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    }
    const posix_spawn_file_actions_t* Get() const { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
    bool ok_ = false;
};

}  // namespace

// Worked out on the first call and then kept. "/opt/app/server" gives "/opt/app/"; when the link
// cannot be read the result is "./", the working directory.
const std::string& ExecutableFolder() {
    static const std::string folder = [] {
        std::string path(4096, '\0');
        // readlink adds no terminating NUL, so the returned length decides where the text ends.
        ssize_t length = readlink("/proc/self/exe", path.data(), path.size() - 1);
        if (length <= 0) return std::string("./");
        path.resize(static_cast<size_t>(length));
        size_t slash = path.rfind('/');
        return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
    }();
    return folder;
}

bool StartProgram(const char* programName, const char* argumentText) {
    return StartProgram(programName, argumentText, nullptr);
}

bool StartProgram(const char* programName, const char* argumentText, int* endedFd) {
    if (endedFd != nullptr) *endedFd = -1;
    ReapChildren();
    if (programName == nullptr || *programName == '\0') {
        errno = EINVAL;
        return false;
    }
    std::string path = ExecutableFolder() + programName;
    if (!IsExecutableFile(path)) {
        errno = ENOENT;
        return false;
    }

    std::vector<std::string> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        // 13 is the length of "TOLVANE_ROOT=". An inherited entry is dropped so that the child
        // finds only the one added below.
        if (strncmp(*entry, "TOLVANE_ROOT=", 13) != 0) environment.emplace_back(*entry);
    }
    environment.push_back("TOLVANE_ROOT=" + DeviceRoot());
    std::vector<char*> envp;
    // Pointers are taken only once the vector is complete: a later push_back could move the
    // strings and leave them dangling.
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::string argument = argumentText != nullptr ? argumentText : "";
    std::vector<char*> argv;
    argv.push_back(path.data());
    // Nothing splits the text at blanks: "a b" arrives whole as argv[1].
    if (!argument.empty()) argv.push_back(argument.data());
    argv.push_back(nullptr);

    SpawnAttributes attributes;
    SpawnFileActions actions;
    int error = attributes.Prepare();
    if (error == 0) error = actions.Prepare();
    pid_t child = 0;
    if (error == 0)
        error = posix_spawn(&child, path.c_str(), actions.Get(), attributes.Get(), argv.data(),
                            envp.data());
    if (error != 0) {
        // posix_spawn returns its error code, so it is copied to errno for the caller.
        errno = error;
        return false;
    }
    if (endedFd != nullptr) {
        // Opened at once, before the child can have ended and been reaped by another
        // thread; if it already was, ESRCH leaves -1 and the caller takes it as ended.
        long fd = syscall(SYS_pidfd_open, child, 0);
        *endedFd = fd >= 0 ? static_cast<int>(fd) : -1;
    }
    return true;
}

void ReapChildren() {
    int saved = errno;
    int status;
    // waitpid gives 0 while the remaining children still run and -1 when there are none; both end
    // the loop. Since it takes any child, code elsewhere in the process cannot count on collecting
    // a child's exit status itself.
    while (waitpid(-1, &status, WNOHANG) > 0) {
    }
    errno = saved;
}

}  // namespace platform
