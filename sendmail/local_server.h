// Where sendmail finds the running server: the device root, and in its config.txt the
// SMTP port (SMTPPORT), the local addresses it listens on (LISTENADDRESS) and the users
// that may name another envelope sender (SENDMAILTRUSTEDUSERS). config.txt is read by the
// server's own settings table, so both programs read every line alike. Only on the main
// thread, once: it installs the device root for the process.
#pragma once

#include <string>
#include <vector>

// The device root of the packaged install (the one brevlin.service gives tolvane).
inline constexpr char kPackagedDeviceRoot[] = "/var/lib/brevlin";

struct LocalServer {
    // The addresses to try in order (numeric IPv4 or IPv6) and the port.
    std::vector<std::string> addresses;
    unsigned short port = 25;
    // The config.txt read (host path), or empty when none could be read (closed to the
    // calling user as on the packaged install, or missing): the built-in values are used.
    std::string configPath;
    // SENDMAILTRUSTEDUSERS as config.txt gives it; empty when unset, and when the file
    // could have been written by someone other than root or the server's user (then
    // `trustNotice` says why it was not taken).
    std::string trustedUsers;
    std::string trustNotice;
    // The server's complaints about config.txt lines (a value it does not take keeps the
    // built-in one, for the server and for sendmail alike).
    std::vector<std::string> problems;
};

// The device root: `option` (--root), else $TOLVANE_ROOT when set and not empty, else
// kPackagedDeviceRoot. `named` tells whether it was chosen by the option or the variable.
std::string ChooseSendmailRoot(const char* option, bool& named);

// Reads DIR/tolvane/config.txt below `root` with the server's settings table. A root or
// file that cannot be read leaves the built-in values (port 25 on 127.0.0.1).
LocalServer FindLocalServer(const std::string& root);
