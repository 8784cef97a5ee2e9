/*
 * Builds a temporary host folder, makes it the server's device root and fills it through plain
 * filesystem calls. Install does the one-time work in a fixed order: folder, exit handler, device
 * root, files, then the settings folder and the log port. The other methods turn their relative
 * path into a host path through Host, so host_ is the one state they share. A failed step of
 * Install ends in Fail, while the folder helpers drop their errors.
 */
#include "support/fuzz_root.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/device_root.h"

#include "common/key_value_file.h"

#include "server/log/syslog_client.h"

namespace {

namespace fs = std::filesystem;

// Allocated by Install and never freed, so the string still exists when the exit handler runs,
// whatever the order of static destruction.
std::string* rootToRemove = nullptr;

void RemoveRoot() {
    if (rootToRemove == nullptr) return;
    std::error_code ignored;
    fs::remove_all(*rootToRemove, ignored);
}

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "fuzz root: %s\n", what);
    // abort runs no exit handlers, so a root that was already made stays on disk after a failure.
    std::abort();
}

// A datagram socket on 127.0.0.1 that the log clients send to and nobody reads: the
// kernel drops what does not fit, which is all a fire-and-forget log client expects.
unsigned short OpenLogSink() {
    const int sink = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sink < 0) Fail("no datagram socket for the log");
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // sin_port is still 0 here, so bind lets the kernel pick a free port and getsockname reads
    // back which one; processes fuzzing side by side do not collide.
    if (bind(sink, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(sink, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        Fail("log socket cannot be bound");
    }
    return ntohs(address.sin_port);  // the socket stays open for the life of the process
}

}  // namespace

FuzzRoot& FuzzRoot::Install(std::initializer_list<FileText> files) {
    static FuzzRoot* installed = nullptr;
    if (installed != nullptr) return *installed;

    std::string base = "/tmp";
    std::error_code error;
    // Present is not enough, the folder must be writable too; otherwise a non-empty TMPDIR is
    // taken, and "/tmp" remains when there is none.
    if (fs::is_directory("/dev/shm", error) && access("/dev/shm", W_OK) == 0) {
        base = "/dev/shm";
    } else if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') {
        base = tmp;
    }
    std::string pattern = base + "/brevlin-fuzz-XXXXXX";
    // mkdtemp replaces the X's in place, so from here on the pattern holds the real folder name.
    if (mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp failed");
    rootToRemove = new std::string(pattern);
    std::atexit(RemoveRoot);

    if (!platform::SetDeviceRoot(pattern)) Fail("device root cannot be installed");
    // Takes the path back from DeviceRoot because SetDeviceRoot resolves symlinks; Host then
    // builds on the same form of the path.
    installed = new FuzzRoot(platform::DeviceRoot());
    installed->MakeFolder("tolvane/tmp");
    for (const FileText& file : files) {
        if (!installed->Write(file.relative, file.bytes)) Fail(file.relative);
    }
    KeyValueFile::SetProgramFolder(platform::ProgramFolder());
    SyslogClient::SetTargetPort(OpenLogSink());
    return *installed;
}

std::string FuzzRoot::Host(std::string_view relative) const {
    return host_ + "/" + std::string(relative);
}

bool FuzzRoot::Write(std::string_view relative, std::string_view bytes) const {
    const fs::path path = Host(relative);
    std::error_code ignored;
    fs::create_directories(path.parent_path(), ignored);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a full disk may show only here; a failed open has set the
    // fail state too, and one check covers both.
    out.close();
    return !out.fail();
}

void FuzzRoot::MakeFolder(std::string_view relative) const {
    std::error_code ignored;
    fs::create_directories(Host(relative), ignored);
}

void FuzzRoot::Empty(std::string_view relative) const {
    std::error_code ignored;
    const fs::path folder = Host(relative);
    // A missing folder sets the error and skips the loop, and create_directories below then makes
    // it.
    for (fs::directory_iterator it(folder, ignored), end; !ignored && it != end;
         it.increment(ignored)) {
        fs::remove_all(it->path(), ignored);
    }
    fs::create_directories(folder, ignored);
}

bool FuzzRoot::IsEmpty(std::string_view relative) const {
    std::error_code ignored;
    // is_empty gives false for a missing folder, so existence is asked separately.
    return fs::is_empty(Host(relative), ignored) || !fs::exists(Host(relative), ignored);
}
