// The server's TLS: the context made from TLSCERTFILE and TLSKEYFILE, and the rule
// TLSREQUIREDFORPLAIN that keeps logins off unprotected connections.
//
// The context is published whole, like the settings tables: loaded on the main thread before
// the listeners start, and replaced there when a reload (SIGHUP) has read a good certificate.
// A conversation holds the context of its start in a ServerTlsSnapshot, so STARTTLS gives it
// the certificate its EHLO promised; new connections get the new one, and a replaced context
// is freed when the last conversation (or TLS stream) holding it ends.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "server/tls/tls_context.h"

class KeyValueTable;

// Where a TLS file setting (TLSCERTFILE, TLSKEYFILE, RELAYCAFILE) is read from, as a host
// path, by the rule of files that may lie outside the root (platform/host_files.h): a value
// that starts with "/" and names an existing file on the host is that host file (certbot's
// /etc/letsencrypt/live/NAME/fullchain.pem, read only); any other value is a path on the
// device. False when the value is empty or cannot be mapped below the device root.
bool TlsFileHostPath(const char* value, std::string& hostPath);

// Why the file a TLS file setting names cannot be read, in words ("No such file or
// directory", "Is a directory"), or "" when it is a readable file; `hostPath` gets where it
// was looked for, by the rule above. Used by the settings checks of both programs.
std::string TlsFileProblem(const char* value, std::string& hostPath);

// Reads and checks the certificate and key that TLSCERTFILE and TLSKEYFILE in `settings`
// name, without installing them. With neither set: no context and an empty error; with one
// missing or unusable: no context and the error in words naming the setting or file.
ServerCertificateLoad LoadServerTlsFiles(const KeyValueTable& settings);

// LoadServerTlsFiles and SetServerTls with its result (null on failure); returns true when
// a context is installed, else sets `error` as LoadServerTlsFiles does.
bool LoadServerTls(const KeyValueTable& settings, std::string& error);

// The server's context, or null when it has no certificate. Inside a ServerTlsSnapshot the
// one of the snapshot's start, valid while it lasts; outside one the one published now,
// valid until this thread's next call (hand it to another thread as CurrentServerTls()).
const TlsContext* ServerTls();

// The published context, held by the caller.
std::shared_ptr<const TlsContext> CurrentServerTls();

// Publishes `context` (null removes it) for connections that start from now on. Any thread;
// snapshots taken before keep theirs.
void SetServerTls(std::shared_ptr<const TlsContext> context);

// While it exists, ServerTls() on the thread that made it returns the context published at
// its start (an enclosing snapshot's when nested). Scoped: made and ended on one thread.
class ServerTlsSnapshot {
  public:
    ServerTlsSnapshot();
    ~ServerTlsSnapshot();
    ServerTlsSnapshot(const ServerTlsSnapshot&) = delete;
    ServerTlsSnapshot& operator=(const ServerTlsSnapshot&) = delete;

  private:
    bool outermost_;
};

// True when no login may be taken on a connection without TLS: `setting` (the typed
// TLSREQUIREDFORPLAIN) is Yes, or it is unset and the server has a certificate (ServerTls).
// No AUTH mechanism is then offered or accepted, and POP3 takes neither USER/PASS nor APOP,
// before STARTTLS or STLS.
bool TlsRequiredForPlain(std::optional<bool> setting);

// The host path of a file setting: system form below the device root, a bare name in the
// program folder. False when the path cannot be mapped.
bool SettingFileHostPath(const char* systemPath, std::string& hostPath);
