/*
 * Turns the certificate and key settings into one shared context, publishes it through an atomic
 * shared pointer and lets threads read it while it is being replaced. ServerTls returns a raw
 * pointer, so a thread-local reference keeps the context alive behind it: the snapshot's inside a
 * snapshot, otherwise that of the latest read. The path helpers at the top serve the loading and
 * the settings checks.
 */
#include "server/tls/server_tls.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/device_root.h"
#include "platform/host_files.h"
#include "platform/store_path.h"

#include "common/key_value_file.h"
#include "common/key_value_table.h"
#include "common/string_routines.h"

namespace {

std::atomic<std::shared_ptr<const TlsContext>> g_serverTls;

// The context of this thread's outermost ServerTlsSnapshot (inSnapshot), else the one it
// read last outside a snapshot, kept so that the pointer ServerTls() gave stays valid.
thread_local std::shared_ptr<const TlsContext> t_pinned;
// A flag of its own, because t_pinned may be null inside a snapshot: a conversation begun without
// a certificate goes on seeing none, even if one is published meanwhile.
thread_local bool t_inSnapshot = false;
thread_local std::shared_ptr<const TlsContext> t_lastRead;

bool IsSet(const char* value) { return value != nullptr && value[0] != '\0'; }

}  // namespace

bool SettingFileHostPath(const char* systemPath, std::string& hostPath) {
    if (!IsSet(systemPath)) return false;
    std::string full;
    if (std::strpbrk(systemPath, "\\/") == nullptr) full = KeyValueFile::ProgramFolder();
    full += systemPath;
    hostPath = platform::ConfiguredPath(full.c_str());
    return !hostPath.empty();
}

bool TlsFileHostPath(const char* value, std::string& hostPath) {
    bool onHost = false;
    return platform::ReadOnlyFileHostPath(value, hostPath, onHost);
}

std::string TlsFileProblem(const char* value, std::string& hostPath) {
    if (!TlsFileHostPath(value, hostPath)) return "not a usable path";
    const int fd = open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return strerror(errno);
    // Zeroed so that a failed fstat leaves a mode that is neither file nor directory, which ends
    // in "not a regular file".
    struct stat info {};
    const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    const bool directory = S_ISDIR(info.st_mode);
    close(fd);
    if (regular) return "";
    return directory ? strerror(EISDIR) : "not a regular file";
}

ServerCertificateLoad LoadServerTlsFiles(const KeyValueTable& settings) {
    ServerCertificateLoad result;
    const char* cert = settings.Get("TLSCERTFILE");
    const char* key = settings.Get("TLSKEYFILE");
    if (!IsSet(cert) && !IsSet(key)) return result;
    std::string certPath;
    std::string keyPath;
    if (!IsSet(cert) || !IsSet(key)) {
        result.error = IsSet(cert) ? "TLSKEYFILE is not set" : "TLSCERTFILE is not set";
    } else if (!TlsFileHostPath(cert, certPath)) {
        result.error = std::string(cert) + ": not a usable path";
    } else if (!TlsFileHostPath(key, keyPath)) {
        result.error = std::string(key) + ": not a usable path";
    } else {
        result = LoadServerCertificate(certPath, keyPath);
    }
    return result;
}

bool LoadServerTls(const KeyValueTable& settings, std::string& error) {
    ServerCertificateLoad load = LoadServerTlsFiles(settings);
    error = load.error;
    // Taken before the move below, which empties load.context.
    const bool loaded = load.context != nullptr;
    // A failed load stores null too and so takes TLS away from new connections. A caller that
    // wants to keep the old context on failure calls LoadServerTlsFiles and installs the result
    // itself.
    SetServerTls(std::move(load.context));
    return loaded;
}

const TlsContext* ServerTls() {
    if (t_inSnapshot) return t_pinned.get();
    t_lastRead = g_serverTls.load();
    return t_lastRead.get();
}

std::shared_ptr<const TlsContext> CurrentServerTls() { return g_serverTls.load(); }

void SetServerTls(std::shared_ptr<const TlsContext> context) {
    g_serverTls.store(std::move(context));
}

ServerTlsSnapshot::ServerTlsSnapshot() : outermost_(!t_inSnapshot) {
    // A nested snapshot changes nothing at either end, so the pinned context lasts until the
    // outermost one ends.
    if (outermost_) {
        t_pinned = g_serverTls.load();
        t_inSnapshot = true;
    }
}

ServerTlsSnapshot::~ServerTlsSnapshot() {
    if (outermost_) {
        t_inSnapshot = false;
        t_pinned.reset();
    }
}

bool TlsRequiredForPlain(std::optional<bool> setting) {
    // An explicit No wins even when a certificate is loaded. Inside a snapshot the answer for an
    // unset value cannot change during the conversation.
    return setting.has_value() ? *setting : ServerTls() != nullptr;
}
