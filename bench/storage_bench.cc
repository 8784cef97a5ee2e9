// The file work of one message: a spool file created and written line by line as DATA
// arrives, and the listing of a maildrop at a POP3 login.
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "server/support/spool_file.h"
#include "server/pop3/maildrop.h"

#include "bench_root.h"

namespace {

// A 10 KB message as the session writes it: 128 lines of 78 characters plus CR LF.
constexpr int kMessageLines = 128;
const std::string kBodyLine(78, 'm');

// CreateUnique and the whole message, the way the SMTP session stores one. A spool name
// carries the millisecond, and one thread never gets two names in the same millisecond,
// so a single session stores at most about a thousand messages a second.
void BM_SpoolFile_CreateAndWrite10K(benchmark::State& state) {
    BenchRoot::Get();
    SpoolFile spool;
    for (auto _ : state) {
        if (spool.CreateUnique("\\tolvane\\tmp\\").Failed()) {
            state.SkipWithError("CreateUnique failed");
            break;
        }
        for (int i = 0; i < kMessageLines; ++i) {
            if (spool.WriteLine(kBodyLine.c_str()) != kBodyLine.size() + 2) {
                state.SkipWithError("WriteLine failed");
                break;
            }
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * kMessageLines *
                            static_cast<int64_t>(kBodyLine.size() + 2));
}
BENCHMARK(BM_SpoolFile_CreateAndWrite10K)->Unit(benchmark::kMicrosecond);

// The writes alone: the file is made outside the timed part.
void BM_SpoolFile_WriteLine10K(benchmark::State& state) {
    BenchRoot::Get();
    SpoolFile spool;
    for (auto _ : state) {
        state.PauseTiming();
        const bool created = spool.CreateUnique("\\tolvane\\tmp\\").Ok();
        state.ResumeTiming();
        if (!created) {
            state.SkipWithError("CreateUnique failed");
            break;
        }
        for (int i = 0; i < kMessageLines; ++i) {
            benchmark::DoNotOptimize(spool.WriteLine(kBodyLine.c_str()));
        }
    }
    state.SetBytesProcessed(state.iterations() * kMessageLines *
                            static_cast<int64_t>(kBodyLine.size() + 2));
}
BENCHMARK(BM_SpoolFile_WriteLine10K)->Unit(benchmark::kMicrosecond);

// CreateList of a home folder with N messages named as the server names them.
void BM_Maildrop_CreateList(benchmark::State& state) {
    const int messages = static_cast<int>(state.range(0));
    BenchRoot& root = BenchRoot::Get();
    const std::string user = "list" + std::to_string(messages);
    std::filesystem::create_directories(root.Host("tolvane/local/" + user));
    for (int i = 0; i < messages; ++i) {
        char name[64];
        // Spread over hours, minutes and milliseconds and written out of order, so the
        // arrival-order sort has real work to do.
        const int n = (i * 7919) % messages;
        std::snprintf(name, sizeof name, "%08x-20260301-%02d%02d%02d-%03d.txt", 0x1000 + n % 4,
                      n / 3600 % 24, n / 60 % 60, n % 60, n % 1000);
        root.Write("tolvane/local/" + user + "/" + name, "Subject: x\r\n\r\nbody\r\n");
    }
    const std::string folder = "\\tolvane\\local\\" + user;
    Maildrop drop;
    uint32_t count = 0;
    for (auto _ : state) {
        if (drop.CreateList(folder.c_str()).Failed()) {
            state.SkipWithError("CreateList failed");
            break;
        }
        uint32_t total = 0;
        drop.GetStat(count, total);
    }
    if (count != static_cast<uint32_t>(messages)) {
        state.SkipWithError("the maildrop does not list every message");
    }
    state.SetItemsProcessed(state.iterations() * messages);
}
BENCHMARK(BM_Maildrop_CreateList)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(30000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
