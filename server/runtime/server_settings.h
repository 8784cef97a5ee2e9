// ServerSettings: the mail server's settings table. Construction stores the built-in
// defaults in their fixed order and letter case, lays config.txt from the program folder
// over them (a missing or empty file leaves the defaults, silently), and raises MAXMAILSIZE
// to its floor. Settings are read where they are used with Get or GetInt. Keys that a
// config.txt line overrides move to the end of the order in the file's letter case, which
// is how the postmaster letter tells given settings from defaults.
// Filled before any other thread exists and only read afterwards: reads are then safe from
// any thread; nothing may change it once the listeners run.
#pragma once

#include <cstdint>

#include "common/key_value_file.h"

class ServerSettings : public KeyValueFile {
  public:
    // The smallest message size limit the server accepts.
    static constexpr uint32_t kMinMaxMailSize = 65536;

    // Defaults, then LoadConfig. Cannot fail as a whole: what cannot be stored or read
    // leaves the defaults (or, out of memory, the settings that could be stored).
    ServerSettings();
    ~ServerSettings() override;

    // Lays "config.txt" (in KeyValueFile::ProgramFolder()) over the table, then applies the
    // MAXMAILSIZE floor. Repeating it gives the same table, so the server may call it again
    // once its device root is installed. Returns whether config.txt was read (informative
    // only). Only before other threads exist.
    bool LoadConfig();

  private:
    void StoreDefaults();
};
