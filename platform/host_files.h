// Files read from outside the device root, and files that must stay inside it.
//
// The server reads a few files that may be host files outside its root, read only: the TLS
// files (TLSCERTFILE, TLSKEYFILE, RELAYCAFILE) and the key files of the DKIM key table.
// ReadOnlyFileHostPath is the one rule for where such a file is read from. Every other file
// lies below the root; OpenBelowRoot opens one so that a symbolic link cannot lead it out.
#pragma once

#include <string>

namespace platform {

// A value that starts with "/" and names an existing file on the host is that host file
// (`onHost` true); any other value is a path on the device as for every file setting
// ("\tolvane\cert.pem", "/tolvane/cert.pem" when the host has no such file, a bare name in
// the program folder). A "/" value found in neither place is the value itself, so that the
// error names the file as written. False when the value is empty or cannot be mapped below
// the root.
bool ReadOnlyFileHostPath(const char* value, std::string& hostPath, bool& onHost);

// Opens the host path `hostPath` below the root (as platform/store_path.h gives it) with `flags`
// (O_CLOEXEC added), refusing a path whose resolution leaves the root: a symbolic link to a
// host file or one with an absolute target, ".." through a link. -1 with errno set: EXDEV
// for a path that leaves the root (or does not start below it).
int OpenBelowRoot(const std::string& hostPath, int flags);

}  // namespace platform
