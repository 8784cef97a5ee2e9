// ViewerSettings: the viewer's settings table. Built empty; Load stores the built-in
// defaults and lays the settings file over them. Written on the window (or main) thread
// before the first receiver starts and only read afterwards, so the receiver and the
// window may both read it without a lock.
#pragma once

#include <cstdint>
#include <string>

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

    // Stores the defaults (`logfilename`, `logsize`, `displine`, `port`, `allowfrom`,
    // `cashsize`, `listenaddress`, `level`, in this order), then loads the host file `settingsPath`
    // over them. Returns whether the file was loaded; a missing, empty or unreadable file leaves
    // the defaults and is no error for the viewer.
    bool LoadSettings(const std::string& settingsPath);

    // `port` kept to its low 16 bits.
    uint16_t ListenPort() const;
    // `logfilename`, or "tarn.txt" when it is empty or longer than a system path
    // (platform::kMaxSystemPath bytes; the name and its terminator fill a path buffer).
    std::string LogFileName() const;
    // The display limit: `displine`, at least 8.
    uint32_t DisplayLineLimit() const;
    // `logsize` in bytes (0 when it does not begin with a digit: every flush rotates).
    uint32_t LogSizeLimit() const;
    // `listenaddress`: the IPv4 address the receiver binds (127.0.0.1 when empty).
    std::string ListenAddress() const;
    // `level`: the highest severity shown and logged at start, 0..7 or its name
    // ("debug", "info", ... "emergency", any case); Info for anything else.
    int Level() const;
    // `allowfrom`, or "" when absent.
    std::string AllowFrom() const;
};
