// `rundle --check`: the settings report both programs share (settings_report.h) over the
// same rules, then what remote delivery itself needs: settings LoadRemoteSettings can use,
// the queue folder and its index folder writable, a given RELAYCAFILE readable.
#pragma once

#include <cstdio>

// Prints the report to `out`; returns the exit status: 0 when clean, 1 otherwise.
int RunRemoteSettingsCheck(FILE* out);
