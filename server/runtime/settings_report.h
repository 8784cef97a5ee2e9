// The common part of `tolvane --check` and `rundle --check`: what config.txt changes and
// what it gets wrong, as judged by the setting rules both programs share.
#pragma once

#include <cstdio>
#include <string>

class ServerSettings;

// Prints "config.txt not found: built-in settings in use" when it is missing, then each
// setting whose value differs from the built-in one ("  SMTPPORT 2525  (config.txt line
// 3)"; RELAYPASSWORD as ****), then each problem of the load. Returns the number of
// problems (a missing config.txt is one).
int PrintSettingsReport(const ServerSettings& settings, FILE* out);

// "config.txt line N: " for a key given in config.txt, "built-in " + key otherwise, for a
// problem found in the place a setting names.
std::string SettingOrigin(const ServerSettings& settings, const char* key);

// Prints the last line of a check, "no problems found." or "N problem(s) found.", and
// returns the exit status: 0 when clean, 1 otherwise.
int FinishCheck(int problems, FILE* out);
