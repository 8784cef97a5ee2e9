// FuzzRoot: the throw-away device root of a fuzz target. Made once per process, on the
// first call of Install (from the target's first run), in /dev/shm when it exists, so that
// the flushes of delivery cost nothing, else in $TMPDIR or /tmp; removed when the process
// ends normally. Installing it also points the server's log at a datagram socket of this
// process on 127.0.0.1, so the targets' log lines stay inside the process. The helpers work
// with the standard library, around the code under test. Single thread (the fuzz loop).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

class FuzzRoot {
  public:
    struct FileText {
        const char* relative;  // below the root, with "/" ("tolvane/config.txt")
        std::string_view bytes;
    };

    // Makes the root with "tolvane/tmp" and the given files, installs it and the log sink;
    // later calls return the same root and ignore their files. Aborts the process when the
    // root cannot be made: no run could mean anything without it.
    static FuzzRoot& Install(std::initializer_list<FileText> files = {});

    // The host path of a path below the root, written with "/".
    std::string Host(std::string_view relative) const;

    // Writes the bytes to a host file below the root (folders made, file truncated).
    // False when it could not be written.
    bool Write(std::string_view relative, std::string_view bytes) const;
    // Makes a folder below the root with the folders above it.
    void MakeFolder(std::string_view relative) const;
    // Removes everything inside the folder below the root; the folder stays (is made).
    void Empty(std::string_view relative) const;
    // True when the folder below the root holds no entry (or does not exist).
    bool IsEmpty(std::string_view relative) const;

  private:
    explicit FuzzRoot(std::string host) : host_(std::move(host)) {}
    std::string host_;
};
