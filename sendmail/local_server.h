// Where sendmail finds the running server: the device root, and in its config.txt the
// SMTP port (SMTPPORT) and the local addresses it listens on (LISTENADDRESS). Only on the
// main thread.
#pragma once

#include <string>
#include <vector>

// The device root of the packaged install (the one brevlin.service gives tolvane).
inline constexpr char kPackagedDeviceRoot[] = "/var/lib/brevlin";

struct LocalServer {
    // The addresses to try in order (numeric IPv4 or IPv6) and the port.
    std::vector<std::string> addresses;
    unsigned short port = 25;
    // The config.txt read, or empty when none could be read (the built-in defaults, port 25
    // on 127.0.0.1, are then used).
    std::string configPath;
};

// The device root: `option` (--root), else $TOLVANE_ROOT when set and not empty, else
// kPackagedDeviceRoot. `named` tells whether it was chosen by the option or the variable.
std::string ChooseSendmailRoot(const char* option, bool& named);

// Reads DIR/tolvane/config.txt below `root`. A file that cannot be read (missing, or closed
// to the calling user as on the packaged install) leaves the defaults. False, with `error`
// set, only when SMTPPORT is there but is no port number.
bool FindLocalServer(const std::string& root, LocalServer& out, std::string& error);
