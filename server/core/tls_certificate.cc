/*
 * Loads the TLS certificate at start and at a reload and logs what came of it: a bad one ends the
 * start, while a reload never takes away one already in use.
 */
#include "server/core/tls_certificate.h"

#include <string>

#include "server/log/syslog_client.h"
#include "server/tls/server_tls.h"
#include "server/runtime/process_objects.h"
#include "server/runtime/server_settings.h"

bool StartServerTls() {
    std::string error;
    // A failed load with an empty `error` means that no certificate is configured, which does not
    // stop the start.
    if (LoadServerTls(Settings(), error) || error.empty()) return true;
    ServerLog().Log(
        ("TLS certificate not loaded (" + error + "); the server does not start.").c_str(),
        kSeverityError);
    return false;
}

void ReloadServerTls() {
    ServerCertificateLoad load = LoadServerTlsFiles(Settings());
    // Tells the cases below apart: a certificate already in use is kept when the load brings no
    // new one, and without one the server goes on without TLS.
    const bool hadOne = CurrentServerTls() != nullptr;
    if (load.context) {
        SetServerTls(std::move(load.context));
        ServerLog().Log(
            ("TLS certificate reloaded (" + load.subject + ", valid until " + load.notAfter + ").")
                .c_str(),
            kSeverityInfo);
    } else if (load.error.empty()) {
        if (hadOne) {
            ServerLog().Log(
                "TLSCERTFILE and TLSKEYFILE removed: the loaded certificate stays in use until "
                "the next start.",
                kSeverityWarning);
        }
    } else if (hadOne) {
        ServerLog().Log(
            ("TLS certificate not reloaded (" + load.error + "); keeping the one loaded before.")
                .c_str(),
            kSeverityError);
    } else {
        ServerLog().Log(
            ("TLS certificate not loaded (" + load.error + "); serving without TLS.").c_str(),
            kSeverityError);
    }
}
