// LogInput: one log file that --trace or --summary reads: a file by name (any name: one
// that begins with "-" is a file too), or standard input for the name "-". A command that
// reads its input more than once asks for a rereadable one: a pipe (standard input,
// `<(journalctl ...)`) is then first copied to an unnamed temporary file. Main thread only.
#pragma once

#include <string>

class LogInput {
  public:
    LogInput() = default;
    ~LogInput();
    LogInput(LogInput&& other) noexcept;
    LogInput& operator=(LogInput&&) = delete;
    LogInput(const LogInput&) = delete;
    LogInput& operator=(const LogInput&) = delete;

    // Opens `name`; with `rereadable`, copies what is no plain file to a temporary file.
    // False with "cannot read NAME: REASON" in `error`.
    [[nodiscard]] bool Open(const std::string& name, bool rereadable, std::string* error);
    // Goes back to the start of a rereadable input. False with the reason in `error`.
    [[nodiscard]] bool Rewind(std::string* error);

    int Descriptor() const { return fd_; }
    const std::string& Name() const { return name_; }

  private:
    std::string name_;
    int fd_ = -1;
    bool owned_ = false;
};

// An unnamed file for reading and writing in TMPDIR (or /tmp), gone when its descriptor is
// closed; -1 (errno set) on failure.
int OpenTemporaryFile();
