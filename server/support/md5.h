// The MD5 message digest (RFC 1321) and HMAC-MD5 (RFC 2104), used by the APOP and
// CRAM-MD5 credential checks. Plain functions over byte buffers; no state is shared
// between calls, so any thread may call them on its own context.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kMd5DigestSize = 16;
// Text form of a digest: 32 lower-case hexadecimal digits and a terminator.
constexpr size_t kMd5HexSize = 2 * kMd5DigestSize + 1;

// The running state of one digest computation. Owned by the caller (usually on its stack).
struct Md5Context {
    uint32_t state[4];  // chaining words
    uint32_t bits[2];   // length digested so far in bits, low word first
    uint8_t block[64];  // input collected until a whole block is present
};

// Starts a digest: chaining words set to the RFC's initial values, bit count zero.
void Md5Init(Md5Context* context);

// Digests `length` bytes; may be called any number of times with pieces of any size
// (a null pointer with length 0 is allowed).
void Md5Update(Md5Context* context, const void* data, size_t length);

// Writes the 16-byte digest. The context must be started again with Md5Init before reuse.
void Md5Final(uint8_t digest[kMd5DigestSize], Md5Context* context);

// The HMAC-MD5 of `text` under `key` (a key over 64 bytes is first replaced by its digest).
void HmacMd5(const void* text, size_t textLength, const void* key, size_t keyLength,
             uint8_t digest[kMd5DigestSize]);

// Writes the digest as 32 lower-case hexadecimal digits, first byte first, and a
// terminator into `hex`, which holds kMd5HexSize bytes.
void Md5DigestToHex(const uint8_t digest[kMd5DigestSize], char hex[kMd5HexSize]);
