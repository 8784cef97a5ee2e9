// GrowBuffer: the growable byte container of the system. Storage is taken in whole
// granules of 512 bytes, so a run of small appends reallocates only when a granule
// boundary is crossed, and the content is always followed by a zero byte so that it can
// be read as text. The content may hold zero bytes of its own. Owned by one thread at a
// time; no locking.
#pragma once

#include <cstddef>

class GrowBuffer {
  public:
    static constexpr size_t kGranule = 512;

    // No storage, length 0. Allocates nothing, so it cannot fail.
    GrowBuffer() = default;
    virtual ~GrowBuffer();
    GrowBuffer(const GrowBuffer&) = delete;
    GrowBuffer& operator=(const GrowBuffer&) = delete;

    // Releases the storage: no storage, length 0.
    virtual void Clear();
    // True when the buffer holds no storage.
    virtual bool IsEmpty() const;

    // Appends n bytes (zero bytes among them are kept). Returns n; 0 when n is 0, bytes is
    // null or memory ran out, and then storage and content are exactly as before. The
    // bytes must not lie inside this buffer (a growing store may move).
    size_t Append(const void* bytes, size_t n);
    // Append of the text without its terminator; 0 for a null or empty text.
    size_t AppendText(const char* text);

    // Exchanges the contents of two buffers; allocates nothing.
    void Swap(GrowBuffer& other) noexcept;

    // The storage (null when empty), followed by a zero byte at Length(). The pointer stays
    // valid until the next Append, Clear, Swap or destruction.
    char* Data() { return storage_; }
    const char* Data() const { return storage_; }
    // Content bytes, the terminating zero not counted.
    size_t Length() const { return length_; }
    // Bytes of storage held: a whole number of granules holding Length() + 1, or 0.
    size_t Capacity() const;

  private:
    char* storage_ = nullptr;
    size_t length_ = 0;
    size_t granule_ = kGranule;
};
