// Maildrop: the list of a logged-in POP3 user's messages, built from the message files
// ("*.txt", not folders) of the home folder. Entry keys are the message numbers "1", "2",
// ... in arrival order; values are "size name", the name being the message's unique id.
// A message marked for deletion keeps its entry with "X" written over its key's first
// byte, so no number finds it again; the files of marked entries go only at Commit.
// Entries are found by number through an index built with the list, so a command costs the
// same in a maildrop of any size; the list is changed only by CreateList, Dele and Clear.
// Belongs to one session and is used only on that session's worker thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/key_value_table.h"
#include "common/outcome.h"

class Maildrop : public KeyValueTable {
  public:
    Maildrop() = default;
    ~Maildrop() override;

    // Removes every entry; count and total become 0. The stored folder is kept.
    void Clear();

    // Lists the message files of `folder` (a mailbox folder's path, no trailing separator):
    // the files whose names end in ".txt" in any letter case. The numbers follow arrival
    // order: the date and time in the spool name "<8 hex>-YYYYMMDD-HHMMSS-mmm.txt", then the
    // whole name byte for byte; names of another form follow all of those, by name. Succeeds
    // when the listing completed, also for a folder that does not exist (an empty maildrop).
    // Fails, with the list empty: permanently when the folder is null, temporarily when it
    // cannot be read or memory ran out.
    Outcome CreateList(const char* folder);

    // CreateList of the folder stored by the last CreateList; a permanent failure when none
    // is stored.
    Outcome Rebuild();

    // Marks the unmarked message with exactly this number text for deletion and takes it
    // out of the count and total. False when there is no such unmarked message.
    bool Dele(const char* number);

    // Deletes the files of every marked message; the marks themselves stay. Succeeds when
    // none of them is left (a file already gone counts as deleted); a temporary failure
    // when at least one could not be deleted (held open, not removable), after trying all
    // of them: they come back at the next login.
    Outcome Commit();

    // The number of unmarked messages and the sum of their sizes.
    void GetStat(uint32_t& count, uint32_t& total) const;

    // The unmarked entry whose key equals the number text byte for byte, or null. Valid
    // until the list next changes. Constant time.
    const char* FindMessage(const char* number) const;

    // True when the entry is marked for deletion.
    static bool IsMarked(const char* entry) { return entry[0] == 'X'; }
    // The size at the start of the entry's value.
    static uint32_t SizeOf(const char* entry);
    // The unique id: the value's text after its first space, or null when it has none.
    // Points into the list; valid until it next changes.
    static const char* UniqueIdOf(const char* entry);

    // The folder of the last CreateList ("" before the first).
    const char* Folder() const { return folder_.c_str(); }

  private:
    // Entries come only from the listing; a key set or removed from outside would leave
    // the index pointing at other entries.
    using KeyValueTable::Remove;
    using KeyValueTable::Set;
    using KeyValueTable::SetInt;

    // Where entry k + 1 starts in the store, for every listed message.
    std::vector<size_t> offsets_;
    uint32_t total_ = 0;
    uint32_t count_ = 0;
    std::string folder_;
};
