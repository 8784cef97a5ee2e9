/*
 * Computes MD5 digests piece by piece, and keyed digests on top of them. One caller-owned context
 * goes through Md5Init, then Md5Update as often as needed, then Md5Final. Md5Update feeds whole
 * blocks to DigestBlock, which folds them into the chaining words, and parks the remainder in the
 * context until more input comes. The bit count also tells how full the parked block is, so both
 * must change together. HmacMd5 runs two such digests, the second over the result of the first.
 */
#include "server/support/md5.h"

#include <cstring>

namespace {

// Per-round shift amounts and additive constants of RFC 1321, section 3.4.
constexpr uint32_t kShift[64] = {
    7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
    14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
    4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21,
};

constexpr uint32_t kAdd[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// `n` must lie between 1 and 31, since a shift by 32 is undefined; the shift table runs from 4 to
// 23.
uint32_t RotateLeft(uint32_t x, uint32_t n) { return (x << n) | (x >> (32 - n)); }

// The words of a block are little-endian whatever the host's byte order; assembling them
// byte by byte keeps the code free of a byte-order test.
uint32_t LoadLittleEndian(const uint8_t* p) {
    // Each byte is widened to unsigned before its shift; otherwise it would promote to signed int,
    // and a top byte of 0x80 or more would run into the sign bit.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void StoreLittleEndian(uint32_t value, uint8_t* p) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
    p[2] = static_cast<uint8_t>(value >> 16);
    p[3] = static_cast<uint8_t>(value >> 24);
}

// Mixes one 64-byte block into `state` in 64 steps. Each group of 16 steps has its own mixing
// function and its own order of reading the words.
void DigestBlock(uint32_t state[4], const uint8_t* block) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = LoadLittleEndian(block + 4 * i);

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (b & d) | (c & ~d);
            // The multipliers 5, 3 and 7 are odd, so every group reads each of the 16 words
            // exactly once; here the order begins 1, 6, 11, 0.
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        // Taken before the variables shift along, because it needs the old `a` and `b`. The
        // additions are meant to wrap modulo 2^32.
        const uint32_t next = b + RotateLeft(a + f + kAdd[i] + m[g], kShift[i]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    // The result is added to the earlier chaining words, not stored over them, so each block's
    // outcome depends on all the blocks before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace

void Md5Init(Md5Context* context) {
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
    context->bits[0] = 0;
    context->bits[1] = 0;
    std::memset(context->block, 0, sizeof context->block);
}

void Md5Update(Md5Context* context, const void* data, size_t length) {
    if (length == 0) return;
    const uint8_t* input = static_cast<const uint8_t*>(data);
    // Must be read before the count grows. After 70 bytes the count is 560 bits, which gives 70 &
    // 63 = 6 parked bytes.
    const size_t held = (context->bits[0] >> 3) & 63;

    const uint64_t added = static_cast<uint64_t>(length) << 3;
    const uint32_t low = context->bits[0] + static_cast<uint32_t>(added);
    // An unsigned sum smaller than one of its operands has wrapped, so a carry goes to the high
    // word. The part of `added` above 32 bits is added separately below.
    if (low < context->bits[0]) ++context->bits[1];
    context->bits[0] = low;
    context->bits[1] += static_cast<uint32_t>(added >> 32);

    size_t used = 0;
    if (held != 0) {
        const size_t room = 64 - held;
        // Input that cannot fill the block is only stored: 10 parked bytes and 20 new ones leave
        // 30 parked and nothing digested.
        if (length < room) {
            std::memcpy(context->block + held, input, length);
            return;
        }
        std::memcpy(context->block + held, input, room);
        DigestBlock(context->state, context->block);
        used = room;
    }
    // No parked bytes are pending here, so whole blocks are digested straight from the input and
    // the tail goes to the start of the block.
    for (; used + 64 <= length; used += 64) DigestBlock(context->state, input + used);
    if (used < length) std::memcpy(context->block, input + used, length - used);
}

void Md5Final(uint8_t digest[kMd5DigestSize], Md5Context* context) {
    // The length is saved before padding, because Md5Update counts the padding as input too.
    uint8_t lengthBytes[8];
    StoreLittleEndian(context->bits[0], lengthBytes);
    StoreLittleEndian(context->bits[1], lengthBytes + 4);

    // Pad with 0x80 and zeros to 56 bytes modulo 64, then append the bit count.
    static const uint8_t kPadding[64] = {0x80};
    const size_t held = (context->bits[0] >> 3) & 63;
    // With 3 bytes held the padding is 53; with 60 held it is also 60, reaching byte 56 of the
    // next block. It is at least 1, so the 0x80 marker always fits, and at most 64, the size of
    // kPadding.
    const size_t padLength = held < 56 ? 56 - held : 120 - held;
    Md5Update(context, kPadding, padLength);
    // These 8 bytes complete the block, so Md5Update digests it at once and the chaining words are
    // final.
    Md5Update(context, lengthBytes, 8);

    for (int i = 0; i < 4; ++i) StoreLittleEndian(context->state[i], digest + 4 * i);
    std::memset(context, 0, sizeof *context);
}

void HmacMd5(const void* text, size_t textLength, const void* key, size_t keyLength,
             uint8_t digest[kMd5DigestSize]) {
    uint8_t hashedKey[kMd5DigestSize];
    // A key of exactly 64 bytes is used as it is; a longer one shrinks to 16 bytes, so the copies
    // into the pads stay in bounds.
    if (keyLength > 64) {
        Md5Context keyContext;
        Md5Init(&keyContext);
        Md5Update(&keyContext, key, keyLength);
        Md5Final(hashedKey, &keyContext);
        key = hashedKey;
        keyLength = kMd5DigestSize;
    }

    uint8_t innerPad[64] = {};
    uint8_t outerPad[64] = {};
    if (keyLength > 0) {
        std::memcpy(innerPad, key, keyLength);
        std::memcpy(outerPad, key, keyLength);
    }
    // Covers all 64 bytes, including the zeros that extend a shorter key to a full block.
    for (int i = 0; i < 64; ++i) {
        innerPad[i] ^= 0x36;
        outerPad[i] ^= 0x5c;
    }

    uint8_t inner[kMd5DigestSize];
    Md5Context context;
    Md5Init(&context);
    Md5Update(&context, innerPad, sizeof innerPad);
    Md5Update(&context, text, textLength);
    Md5Final(inner, &context);

    // Md5Final cleared the context, so it has to be started again for the outer digest.
    Md5Init(&context);
    Md5Update(&context, outerPad, sizeof outerPad);
    Md5Update(&context, inner, sizeof inner);
    // `digest` is written only after the key and text have been read, so it may overlap either of
    // them.
    Md5Final(digest, &context);
}

void Md5DigestToHex(const uint8_t digest[kMd5DigestSize], char hex[kMd5HexSize]) {
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < kMd5DigestSize; ++i) {
        // The high half of the byte comes first, so 0x4f becomes "4f".
        hex[2 * i] = kDigits[digest[i] >> 4];
        hex[2 * i + 1] = kDigits[digest[i] & 15];
    }
    hex[2 * kMd5DigestSize] = '\0';
}
