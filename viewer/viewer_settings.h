// ViewerSettings: the viewer's settings table. Built empty; Load stores the built-in
// defaults and lays the settings file over them. Written on the window (or main) thread
// before the first receiver starts and only read afterwards, so the receiver and the
// window may both read it without a lock.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/device_root.h"

#include "common/key_value_file.h"

// The settings file in the program folder.
inline constexpr const char* kViewerSettingsFile = "tarnicconf.txt";
// The log file used when the `logfilename` setting is empty or too long.
inline constexpr const char* kFallbackLogFileName = "tarn.txt";

class ViewerSettings : public KeyValueFile {
  public:
    ViewerSettings() = default;
    ~ViewerSettings() override;

    // Stores the defaults (`logfilename`, `logsize`, `loggenerations`, `displine`, `port`,
    // `allowfrom`, `cashsize`, `listenaddress`, `level`, in this order), then loads the host file
    // `settingsPath` over them. Returns whether the file was loaded; a missing, empty or unreadable
    // file leaves the defaults and is no error for the viewer.
    bool LoadSettings(const std::string& settingsPath);
    // The host path LoadSettings was given ("" before it): where changes are saved.
    const std::string& SettingsPath() const { return settingsPath_; }

    // `port` kept to its low 16 bits.
    uint16_t ListenPort() const;
    // Longest `logfilename` taken; a longer one is a mistake, not a name to cut.
    static constexpr size_t kLongestLogFileName = 259;
    // `logfilename`, or "tarn.txt" when it is empty or longer than kLongestLogFileName.
    std::string LogFileName() const;
    // The display limit: `displine`, at least 8.
    uint32_t DisplayLineLimit() const;
    // `logsize` in bytes (0 when it does not begin with a digit: every flush rotates).
    uint32_t LogSizeLimit() const;
    // `loggenerations`: how many older generations of the log file rotation keeps, 1..99
    // (a value below 1, or no number, keeps one).
    unsigned LogGenerations() const;
    // `listenaddress`: the IPv4 address the receiver binds (127.0.0.1 when empty).
    std::string ListenAddress() const;
    // `level`: the highest severity shown and logged at start, 0..7 or its name
    // ("debug", "info", ... "emergency", any case); Info for anything else.
    int Level() const;
    // `allowfrom`, or "" when absent.
    std::string AllowFrom() const;

  private:
    std::string settingsPath_;
};

// One setting to write: the key and its new value.
using SettingChange = std::pair<std::string, std::string>;

// Writes `changes` into the settings file at the host path `settingsPath` and leaves every
// other byte of it as it was: the other keys, comments, blank and unknown lines, and their
// line ends. A key already in the file (any letter case) gets the new value on the line a
// load takes, its last one, keeping the key's spelling and the blanks after it; a key not in
// it is added at the end of the text as "key value" (the line end the file uses, CR LF for
// a new file). A missing file is made. The whole text goes to a new file beside it (the
// name followed by KeyValueFile::kTempSuffix) with the old file's permissions, flushed to
// storage, and is then renamed over the settings file, so a crash leaves either the old file
// or the new one; a settings path that is a symbolic link is followed, and the file it names
// is replaced. False, with the file untouched and the reason in `error`, when a value holds
// a CR, LF or zero byte, or the file cannot be read or the new one written; false too when
// only the final folder flush failed (the file is then in place but may not survive a
// crash).
bool SaveSettingChanges(const std::string& settingsPath, const std::vector<SettingChange>& changes,
                        std::string* error);
