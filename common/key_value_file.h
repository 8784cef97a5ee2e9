// KeyValueFile: a KeyValueTable that is filled from a key/value text file and written
// back to one. The format, shared by config.txt, the accepted-domain, refused-sender and
// password files, the queue indexes and the viewer's settings:
//   - bytes as they are, no header, quoting, escape or continuation; a zero byte ends it;
//   - a line ends at CR, LF or CR LF (or the end); blank lines are skipped;
//   - a line beginning with "#", a space or a tab is ignored as a whole;
//   - the key runs to the first space or tab; the whole run of blanks after it separates,
//     and the rest of the line is the value, kept verbatim (trailing blanks and "#" too);
//   - a table made with Blanks::Trimmed (the settings) reads a settings file instead:
//     blanks (spaces, tabs) before the key and after the value are dropped, so an indented
//     line is read and a "#" after leading blanks still starts a comment; a UTF-8 byte
//     order mark before the first line is dropped too;
//   - a key alone (or followed by blanks only) has the empty value;
//   - each line is stored with Set, so a later line, or one overriding an entry stored
//     before the load, wins and moves to the end in its own letter case.
// Same threading rules as KeyValueTable.
#pragma once

#include <cstddef>
#include <string>

#include "platform/device_root.h"

#include "common/key_value_table.h"

namespace platform {
class File;
}

class KeyValueFile : public KeyValueTable {
  public:
    // How a line's surrounding blanks are read (see the format above).
    enum class Blanks { Verbatim, Trimmed };

    // What Save appends to the target's name for the file it writes first. A file whose
    // name ends in it is a save in progress (or one a crash cut short), never a table.
    static constexpr char kTempSuffix[] = "_tmp_";
    // Longest temporary name Save forms (target + kTempSuffix).
    static constexpr size_t kMaxSaveName = 255;

    KeyValueFile() = default;
    explicit KeyValueFile(Blanks blanks) : blanks_(blanks) {}
    ~KeyValueFile() override;

    // Sets the folder, a path of the store ending with a separator (platform/store_path.h),
    // that names without a separator are loaded from: the server's program folder. Default
    // "\tolvane\". Call before other threads exist; the text is copied. False (setting
    // unchanged) for null.
    static bool SetProgramFolder(const char* folder);
    static const char* ProgramFolder();

    // Reads the file `name` (a place as config files name it, platform::ConfiguredPath; a
    // name without "\" or "/" lies in the program folder) and stores each line over the
    // present entries. True when the file was read and every line stored. False with the
    // table unchanged when the name is null, empty or not usable, or the file cannot be opened or
    // read into memory, or is empty. False after emptying the WHOLE table (entries from before the
    // load included) when storing a parsed line ran out of memory.
    bool Load(const char* name);
    // Load of a host path taken as it stands (the viewer's settings file beside its
    // executable); names of PATH_MAX bytes or more are refused.
    bool LoadHost(const std::string& hostPath);

    // Writes the table to a new file `name` (system form): one line per entry in table
    // order, the key, then a space and the value unless the value is empty, then CR LF.
    // A value cannot add lines: each CR or LF in it is written as a space. A key holding a
    // CR or LF is refused (false, nothing written).
    // Written as name + kTempSuffix, flushed to storage and closed (checked), then renamed
    // to `name` without ever replacing it, and the folder flushed. False, with the
    // temporary file removed, when the name is too long, anything cannot be written, or
    // `name` exists already. False too when only the final folder flush failed; the
    // file is then in place but may not survive a crash.
    bool Save(const char* name) const;
    // Save to a host path taken as it stands; same steps and results.
    bool SaveHost(const std::string& hostPath) const;

  protected:
    // Stores one parsed line of a load; `lineNumber` counts the file's lines from 1 (a CR
    // LF pair ends one line). Set by default; a table that judges its lines overrides it
    // and may leave a line out by returning true without storing it. False ends the load
    // as a failure (out of memory).
    virtual bool StoreLine(const char* key, const char* value, unsigned lineNumber);

    // Told of line `lineNumber` when a zero byte in it ends the text early: that line's
    // rest and every later line are not read. Nothing by default.
    virtual void TextEndsAtZeroByte(unsigned lineNumber);

  private:
    Blanks blanks_ = Blanks::Verbatim;

    bool LoadFrom(platform::File& file);
    bool WriteEntries(platform::File& file) const;
};
