// `rundle --check`: the settings report both programs share (settings_report.h) over the
// same rules, then what remote delivery itself needs: settings LoadRemoteSettings can use,
// the queue folder and its index folder writable, a given RELAYCAFILE readable, and with
// RELAYHOST a look at the relay host: connected within a few seconds, it must greet (after
// the handshake, with implicit TLS); a host that takes the connection and stays silent is
// named with what to check (a port of implicit TLS spoken to in the clear, most often).
// Nothing is sent but EHLO-less QUIT.
#pragma once

#include <cstdio>

// Prints the report to `out`; returns the exit status: 0 when clean, 1 otherwise.
int RunRemoteSettingsCheck(FILE* out);
