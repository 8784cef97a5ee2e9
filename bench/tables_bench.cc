// Key/value lookups and file loads. The accepted-domain, refused-sender and password files
// are read afresh for every check a session makes, and every lookup walks the table from
// its first entry, so both costs grow with the size of those files.
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "common/key_value_file.h"
#include "common/key_value_table.h"

#include "bench_root.h"

namespace {

std::string UserName(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "user%04d", i);
    return name;
}

void Fill(KeyValueTable& table, int entries) {
    for (int i = 0; i < entries; ++i) {
        table.Set(UserName(i).c_str(), ("password-of-" + UserName(i)).c_str());
    }
}

// Find of the last entry (the worst hit), asked in another letter case.
void BM_KeyValueTable_FindLast(benchmark::State& state) {
    KeyValueTable table;
    const int entries = static_cast<int>(state.range(0));
    Fill(table, entries);
    std::string key = UserName(entries - 1);
    key[0] = 'U';
    for (auto _ : state) {
        benchmark::DoNotOptimize(table.Find(key.c_str()));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeyValueTable_FindLast)->Arg(10)->Arg(100)->Arg(1000);

// Get of an absent key: a refused login or an unknown domain walks the whole table.
void BM_KeyValueTable_GetMissing(benchmark::State& state) {
    KeyValueTable table;
    Fill(table, static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(table.Get("nobody"));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeyValueTable_GetMissing)->Arg(10)->Arg(100)->Arg(1000);

// Get of an entry in the middle.
void BM_KeyValueTable_GetMiddle(benchmark::State& state) {
    KeyValueTable table;
    const int entries = static_cast<int>(state.range(0));
    Fill(table, entries);
    const std::string key = UserName(entries / 2);
    for (auto _ : state) {
        benchmark::DoNotOptimize(table.Get(key.c_str()));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeyValueTable_GetMiddle)->Arg(10)->Arg(100)->Arg(1000);

// Load of a password file of N lines "userNNNN password" into a fresh table, as each
// login check does.
void BM_KeyValueFile_LoadPasswords(benchmark::State& state) {
    const int lines = static_cast<int>(state.range(0));
    std::string text;
    for (int i = 0; i < lines; ++i) {
        text += UserName(i) + " s3cret-" + UserName(i) + "\r\n";
    }
    BenchRoot::Get().Write("tolvane/benchpasswd.txt", text);
    for (auto _ : state) {
        KeyValueFile file;
        if (!file.Load("benchpasswd.txt")) {
            state.SkipWithError("Load failed");
            break;
        }
        benchmark::DoNotOptimize(file.First());
    }
    state.SetItemsProcessed(state.iterations() * lines);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_KeyValueFile_LoadPasswords)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
