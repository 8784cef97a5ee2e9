// ServerSettings: the mail server's settings table. Construction stores the built-in
// defaults in their fixed order and letter case and lays config.txt from the program folder
// over them (a missing or empty file leaves the defaults). Lines are read with the blanks
// around key and value dropped (KeyValueFile::Blanks::Trimmed). Each line is judged by the
// setting rules (setting_rules.h): a line that cannot be read (a control character or zero
// byte, "KEY=VALUE"), a key that is no setting, or a value that is not valid for its key,
// is not stored (the built-in value stays; an address list stays as written, see StoreLine)
// and is kept as a problem naming the file and the line, for the caller to report: the
// server does not start, and a reload is not applied, while there is one. A size with K or
// M is stored in bytes, a switch in its key's own words (Yes/No, or On/Off). Settings are read
// where they are used with Get or GetInt. Keys that a config.txt line overrides move to the end of
// the order in the file's letter case, which is how the postmaster letter tells given settings from
// defaults. Filled before any other thread exists and only read afterwards: reads are then safe
// from any thread; nothing may change it once the listeners run.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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

    // The name of the settings file in the program folder.
    static constexpr char kConfigName[] = "config.txt";

    // What the last LoadConfig found wrong, one text per problem, in file order:
    // "config.txt line 3: SMTPPROT is not a known setting (did you mean SMTPPORT?)".
    const std::vector<std::string>& Problems() const { return problems_; }
    // Whether config.txt exists (an empty file counts).
    bool ConfigFound() const { return configFound_; }
    // The config.txt line whose value is in force for `key`, 0 for a built-in value.
    unsigned LineOf(const char* key) const;
    // The built-in value of `key` (letter case ignored), or null for a key without one.
    static const char* BuiltInValue(const char* key);

  protected:
    bool StoreLine(const char* key, const char* value, unsigned lineNumber) override;
    void TextEndsAtZeroByte(unsigned lineNumber) override;

  private:
    void StoreDefaults();

    std::vector<std::string> problems_;
    std::vector<std::pair<std::string, unsigned>> lines_;
    bool configFound_ = false;
};
