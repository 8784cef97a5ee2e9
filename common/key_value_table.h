// KeyValueTable: an ordered table of text keys with text values, looked up with ASCII
// letter case ignored. It carries every list of names and every setting.
//
// The entries lie back to back in one GrowBuffer, each as key, zero byte, value, zero
// byte; the buffer's own terminating zero ends the table. An entry is designated by a
// pointer to the first byte of its key inside that store. Entry pointers and the texts
// that Get and ValueOf return stay valid until the table next changes (Set, SetInt,
// Remove, a load, Clear or destruction), because every change may move the store.
//
// No locking: a table belongs to one thread, or is filled before other threads start and
// only read afterwards.
#pragma once

#include <cstdint>

#include "common/grow_buffer.h"

class KeyValueTable {
  public:
    KeyValueTable() = default;
    virtual ~KeyValueTable();
    KeyValueTable(const KeyValueTable&) = delete;
    KeyValueTable& operator=(const KeyValueTable&) = delete;

    // The first entry whose key equals `key` with A-Z folded (StrICmp), or null.
    const char* Find(const char* key) const;
    char* Find(const char* key);
    // The first entry whose key equals `key` byte for byte (StrCmp), or null.
    const char* FindExact(const char* key) const;
    char* FindExact(const char* key);
    // The value of the entry Find gives, or null when the key is absent. An empty value
    // is an empty text, not null.
    const char* Get(const char* key) const;
    // ParseDecimal of Get's text: leading digits only, wrapping modulo 2^32; 0 when the
    // key is absent or the value does not begin with a digit.
    uint32_t GetInt(const char* key) const;

    // The first entry, or null when the table is empty.
    const char* First() const;
    char* First();
    // The entry after `entry`, or null after the last.
    const char* Next(const char* entry) const;
    char* Next(char* entry);
    // The value text of `entry` (possibly empty).
    static const char* ValueOf(const char* entry);

    // Stores key and value as the last entry; an entry with the same key in any letter
    // case is removed first, so the key moves to the end in the new letter case. Either
    // text may point into this table. False when either is null, the key is empty (it
    // would end the table) or memory ran out; when only the removal ran out of memory the
    // new entry is still stored and Find then meets the older one first.
    bool Set(const char* key, const char* value);
    // Set with the number's decimal text ("0" for zero, no sign, no leading zeros).
    bool SetInt(const char* key, uint32_t value);
    // Removes the entry Find gives. False when the key is absent or memory ran out; the
    // table is then unchanged. Invalidates every entry pointer.
    bool Remove(const char* key);
    // Removes every entry and releases the store.
    void Clear();
    // True when the table holds no entry.
    bool IsEmpty() const { return store_.IsEmpty(); }

  protected:
    // The raw store, for derived tables that rewrite key bytes in place (a mark written
    // over a key's first byte); the table does not check keys changed that way.
    GrowBuffer& Store() { return store_; }
    const GrowBuffer& Store() const { return store_; }

  private:
    GrowBuffer store_;
};
