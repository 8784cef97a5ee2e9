// The server's TLS: the context made at start from TLSCERTFILE and TLSKEYFILE, and the rule
// TLSREQUIREDFORPLAIN that keeps passwords sent in the clear off unprotected connections.
// Loaded (or installed) on the main thread before the listeners start; only read after that,
// from any thread.
#pragma once

#include <memory>
#include <string>

#include "server/tls/tls_context.h"

class KeyValueTable;

// Loads the certificate chain and key that TLSCERTFILE and TLSKEYFILE name (system paths;
// a name without a separator lies in the program folder) and installs the context; returns
// true. False without TLS: `error` is then empty when neither setting is given, and otherwise
// names the file and the reason (the caller logs it; the server goes on without TLS).
bool LoadServerTls(const KeyValueTable& settings, std::string& error);

// The server's context, or null when the server has no certificate. Valid until the next
// SetServerTls or LoadServerTls.
const TlsContext* ServerTls();

// Installs `context` (null removes it). Only while no session runs.
void SetServerTls(std::unique_ptr<TlsContext> context);

// True when TLSREQUIREDFORPLAIN is "Yes" (letter case ignored): PLAIN, LOGIN and USER/PASS
// are then neither offered nor accepted on a connection without TLS.
bool TlsRequiredForPlain(const KeyValueTable& settings);

// The host path of a file setting: system form below the device root, a bare name in the
// program folder. False when the path cannot be mapped.
bool SettingFileHostPath(const char* systemPath, std::string& hostPath);
