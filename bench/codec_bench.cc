// Digest and encoding throughput: MD5 and HMAC-MD5 (APOP and CRAM-MD5 checks) and base64
// (every AUTH exchange).
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/base64.h"
#include "common/string_routines.h"

#include "server/support/md5.h"

namespace {

std::vector<uint8_t> Bytes(size_t size) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
    return data;
}

void BM_Md5(benchmark::State& state) {
    const std::vector<uint8_t> data = Bytes(static_cast<size_t>(state.range(0)));
    uint8_t digest[kMd5DigestSize];
    for (auto _ : state) {
        Md5Context context;
        Md5Init(&context);
        Md5Update(&context, data.data(), data.size());
        Md5Final(digest, &context);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Md5)->Arg(64)->Arg(1024)->Arg(64 * 1024);

// The size of a CRAM-MD5 challenge and a short password: the per-login cost.
void BM_HmacMd5(benchmark::State& state) {
    const std::vector<uint8_t> text = Bytes(static_cast<size_t>(state.range(0)));
    const char key[] = "s3cret-password";
    uint8_t digest[kMd5DigestSize];
    for (auto _ : state) {
        HmacMd5(text.data(), text.size(), key, sizeof key - 1, digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HmacMd5)->Arg(64)->Arg(1024)->Arg(64 * 1024);

void BM_Base64Encode(benchmark::State& state) {
    const std::vector<uint8_t> data = Bytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        char* encoded = Base64EncodeBytes(data.data(), data.size());
        benchmark::DoNotOptimize(encoded);
        StrFree(encoded);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(64)->Arg(1024)->Arg(64 * 1024);

// Decoding works in place, so each round restores the text from a copy first (a memcpy,
// small next to the decoding).
void BM_Base64Decode(benchmark::State& state) {
    const std::vector<uint8_t> data = Bytes(static_cast<size_t>(state.range(0)));
    char* encoded = Base64EncodeBytes(data.data(), data.size());
    if (encoded == nullptr) {
        state.SkipWithError("encode failed");
        return;
    }
    const std::string original(encoded);
    StrFree(encoded);
    std::string work = original;
    for (auto _ : state) {
        work.assign(original);
        size_t length = 0;
        benchmark::DoNotOptimize(Base64Decode(work.data(), length));
        benchmark::DoNotOptimize(length);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(original.size()));
}
BENCHMARK(BM_Base64Decode)->Arg(64)->Arg(1024)->Arg(64 * 1024);

}  // namespace
