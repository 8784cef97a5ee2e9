/*
 * Keeps the bytes in one heap block whose size is not stored but worked out from length_ and
 * granule_. Append alone allocates and grows it, and AppendText goes through Append. Any change to
 * length_ must therefore keep the block as large as that calculation says.
 */
#include "common/grow_buffer.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// Granules needed for `bytes` bytes, rounding up.
inline size_t Granules(size_t bytes, size_t granule) {
    return bytes / granule + (bytes % granule != 0 ? 1 : 0);
}

}  // namespace

GrowBuffer::~GrowBuffer() { std::free(storage_); }

void GrowBuffer::Clear() {
    std::free(storage_);
    storage_ = nullptr;
    length_ = 0;
}

bool GrowBuffer::IsEmpty() const { return storage_ == nullptr; }

size_t GrowBuffer::Capacity() const {
    // The terminating zero counts: length 511 gives 512, length 512 gives 1024.
    return storage_ == nullptr ? 0 : Granules(length_ + 1, granule_) * granule_;
}

size_t GrowBuffer::Append(const void* bytes, size_t n) {
    if (n == 0 || bytes == nullptr) return 0;
    // length + n + 1 must be representable, and so must the rounded-up storage size.
    if (n > static_cast<size_t>(-1) - length_ - granule_) return 0;

    bool fresh = false;
    if (storage_ == nullptr) {
        storage_ = static_cast<char*>(std::calloc(1, granule_));
        if (storage_ == nullptr) return 0;
        length_ = 0;
        fresh = true;
    }
    // With 500 bytes held, appending 20 needs 521, so two granules replace one.
    const size_t needed = Granules(length_ + n + 1, granule_);
    const size_t held = Granules(length_ + 1, granule_);
    if (held < needed) {
        // A failed realloc leaves the old block valid, so storage_ is not overwritten until the
        // result is checked.
        char* grown = static_cast<char*>(std::realloc(storage_, needed * granule_));
        if (grown == nullptr) {
            // A buffer that held nothing before goes back to holding no storage at all.
            if (fresh) Clear();
            return 0;
        }
        storage_ = grown;
    }
    std::memcpy(storage_ + length_, bytes, n);
    length_ += n;
    storage_[length_] = '\0';
    return n;
}

size_t GrowBuffer::AppendText(const char* text) {
    if (text == nullptr) return 0;
    return Append(text, std::strlen(text));
}

void GrowBuffer::Swap(GrowBuffer& other) noexcept {
    std::swap(storage_, other.storage_);
    std::swap(length_, other.length_);
    // The granule travels with its block, because the capacity is computed from it.
    std::swap(granule_, other.granule_);
}
