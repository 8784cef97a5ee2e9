// Paths of the mail store: every file the server keeps lies below the root folder
// (platform/device_root.h) and is named by its host path there. Config files name places
// relative to the root, with "\" or "/" ("\tolvane\local\"); they are turned into host
// paths where they are read, and everything below them is composed with "/".
// Names the server makes itself are in one case (no A-Z) and are used as they are: no
// folder is searched for another spelling of them. Thread safe.
#pragma once

#include <string>

namespace platform {

// The host path of `path`, by its text alone: a path that already lies below the root is
// taken as it stands; any other is relative to the root, "\" and "/" both separating and a
// leading separator optional. A trailing separator is kept (as "/"); "" and "\" are the root
// itself with a "/" added. False (errno EINVAL) for null, a "." or ".." component or an
// empty component inside the path: no path leaves the root.
bool StorePath(const char* path, std::string& host);

// The host path of a place named in a config file (a folder or file setting, a key file):
// StorePath, with every component that exists on the host in another letter case of A-Z
// taken as the host spells it, as the file system the settings were first written for did.
// Worked out once per text and root, then remembered. "" when StorePath refuses it.
std::string ConfiguredPath(const char* value);

// The entry of the host folder `folder` that stands for `name`: `name` itself when it
// exists, else the entry equal to it with A-Z folded (the smallest in byte order when there
// are several). For names a person makes by hand (a mailbox folder "Alice" for user alice).
// The folded names of a folder's entries are read once and kept while the folder is
// unchanged, so that a look-up that finds nothing costs no folder read. "" when no entry
// matches or the folder cannot be read.
std::string FindEntryIgnoringCase(const std::string& folder, const std::string& name);

// A host path below the root written as config files name places ("\tolvane\local\bob\"
// for ROOT/tolvane/local/bob/): the form the server's log lines have always named paths in.
// A path outside the root comes back as it is.
std::string ConfigForm(const std::string& host);

}  // namespace platform
