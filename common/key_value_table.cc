/*
 * Keeps an ordered list of key and value texts packed in one buffer and finds entries by walking
 * it from the front. First and Next do the walking, stepping over each text by its length, and the
 * lookups are built on them. Set removes the old entry and appends the new one, so a lookup costs
 * time in proportion to the table's size and order follows the last change.
 */
#include "common/key_value_table.h"

#include <cstdlib>
#include <cstring>

#include "common/string_routines.h"

KeyValueTable::~KeyValueTable() = default;

const char* KeyValueTable::Find(const char* key) const {
    if (key == nullptr) return nullptr;
    for (const char* entry = First(); entry != nullptr; entry = Next(entry)) {
        if (StrICmp(entry, key) == 0) return entry;
    }
    return nullptr;
}

char* KeyValueTable::Find(const char* key) {
    // The cast to const picks the other overload; without it this would call itself. Casting the
    // result back is sound because this object is not const.
    return const_cast<char*>(static_cast<const KeyValueTable*>(this)->Find(key));
}

const char* KeyValueTable::FindExact(const char* key) const {
    if (key == nullptr) return nullptr;
    for (const char* entry = First(); entry != nullptr; entry = Next(entry)) {
        if (StrCmp(entry, key) == 0) return entry;
    }
    return nullptr;
}

char* KeyValueTable::FindExact(const char* key) {
    return const_cast<char*>(static_cast<const KeyValueTable*>(this)->FindExact(key));
}

const char* KeyValueTable::Get(const char* key) const {
    const char* entry = Find(key);
    return entry == nullptr ? nullptr : ValueOf(entry);
}

uint32_t KeyValueTable::GetInt(const char* key) const { return ParseDecimal(Get(key)); }

const char* KeyValueTable::First() const {
    const char* data = store_.Data();
    if (data == nullptr || *data == '\0') return nullptr;
    return data;
}

char* KeyValueTable::First() {
    return const_cast<char*>(static_cast<const KeyValueTable*>(this)->First());
}

const char* KeyValueTable::Next(const char* entry) const {
    const char* value = ValueOf(entry);
    // Past the value's zero lies either the next key or the buffer's own terminating zero, which
    // reads as an empty key and ends the walk.
    const char* after = value + StrLen(value) + 1;
    return *after == '\0' ? nullptr : after;
}

char* KeyValueTable::Next(char* entry) {
    return const_cast<char*>(static_cast<const KeyValueTable*>(this)->Next(entry));
}

const char* KeyValueTable::ValueOf(const char* entry) { return entry + StrLen(entry) + 1; }

bool KeyValueTable::Set(const char* key, const char* value) {
    if (key == nullptr || value == nullptr || *key == '\0') return false;

    // The new entry is built apart first: key or value may lie inside the store, which the
    // removal below rebuilds.
    const size_t keyLength = StrLen(key);
    const size_t valueLength = StrLen(value);
    // Two zero bytes are added, one per text: key "ab" with value "c" takes 5 bytes.
    const size_t size = keyLength + valueLength + 2;
    char* entry = static_cast<char*>(std::malloc(size));
    if (entry == nullptr) return false;
    std::memcpy(entry, key, keyLength + 1);
    std::memcpy(entry + keyLength + 1, value, valueLength + 1);

    // False for a key not yet present is the normal case here, so the result is not checked.
    Remove(entry);
    const bool stored = store_.Append(entry, size) == size;
    std::free(entry);
    return stored;
}

bool KeyValueTable::SetInt(const char* key, uint32_t value) {
    if (key == nullptr) return false;
    // Room for the ten digits of 4294967295 and the zero byte.
    char digits[11];
    char* p = digits + sizeof(digits);
    *--p = '\0';
    // Digits are written from the last to the first; the body runs once even for 0, giving "0".
    do {
        *--p = static_cast<char>('0' + value % 10u);
        value /= 10u;
    } while (value != 0);
    return Set(key, p);
}

bool KeyValueTable::Remove(const char* key) {
    const char* entry = Find(key);
    if (entry == nullptr) return false;

    const char* data = store_.Data();
    const char* next = Next(entry);
    const size_t before = static_cast<size_t>(entry - data);
    // Three entries of 4 bytes each, the middle one removed: before is 4, afterStart 8 and after
    // 4.
    const size_t afterStart = next == nullptr ? store_.Length() : static_cast<size_t>(next - data);
    const size_t after = store_.Length() - afterStart;

    // When the only entry goes, neither append runs and fresh stays without storage, so IsEmpty
    // becomes true.
    GrowBuffer fresh;
    if (before != 0 && fresh.Append(data, before) != before) return false;
    if (after != 0 && fresh.Append(data + afterStart, after) != after) return false;
    store_.Swap(fresh);
    return true;
}

void KeyValueTable::Clear() { store_.Clear(); }
