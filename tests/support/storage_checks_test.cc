// The watermark tests of free storage and memory, with the figure injected so that the
// boundaries do not race against other processes using the disk.
#include "server/support/storage_checks.h"

#include <cstdint>

#include <gtest/gtest.h>

#include "platform/system_info.h"

#include "fixtures/temp_device_root.h"

namespace {

using StorageChecksTest = TempServerRoot;

uint64_t g_freeBytes = 0;
bool g_queryWorks = true;
int g_queries = 0;

bool FakeStorage(const char*, uint64_t& bytes) {
    ++g_queries;
    bytes = g_freeBytes;
    return g_queryWorks;
}

bool FakeMemory(uint64_t& bytes) {
    ++g_queries;
    bytes = g_freeBytes;
    return g_queryWorks;
}

struct Case {
    const char* name;
    uint32_t watermark;
    uint64_t freeBytes;
    bool queryWorks;
    int want;
    uint32_t wantValue;
};

void RunCases(const Case* cases, size_t count, const char* folder) {
    for (size_t i = 0; i < count; ++i) {
        const Case& c = cases[i];
        g_freeBytes = c.freeBytes;
        g_queryWorks = c.queryWorks;
        uint32_t storage = c.watermark;
        EXPECT_EQ(CheckFreeStorage(folder, storage, &FakeStorage), c.want) << "storage: " << c.name;
        EXPECT_EQ(storage, c.wantValue) << "storage: " << c.name;
        uint32_t memory = c.watermark;
        EXPECT_EQ(CheckFreeMemory(memory, &FakeMemory), c.want) << "memory: " << c.name;
        EXPECT_EQ(memory, c.wantValue) << "memory: " << c.name;
    }
}

TEST_F(StorageChecksTest, WatermarkAgainstTheRealFreeSpaceOfTheFolder) {
    uint64_t real = 0;
    ASSERT_TRUE(platform::FreeStorage("\\tolvane\\tmp\\", real));
    const uint32_t shown = platform::CapTo32(real);
    ASSERT_GT(shown, 1u);
    const bool capped = real > 0xFFFFFFFFull;
    const Case cases[] = {
        {"just below", shown - 1, real, true, 1, shown},
        // 4 GiB or more free passes whatever the 32-bit watermark.
        {"equal", shown, real, true, capped ? 1 : 0, shown},
        {"above", capped ? shown : shown + 1, real, true, capped ? 1 : 0,
         capped ? shown : shown + 1},
    };
    RunCases(cases, sizeof cases / sizeof cases[0], "\\tolvane\\tmp\\");

    // And once through the real query: a watermark of one byte passes on any test machine.
    uint32_t value = 1;
    EXPECT_EQ(CheckFreeStorage("\\tolvane\\tmp\\", value), 1);
    EXPECT_GT(value, 1u);
    value = 1;
    EXPECT_EQ(CheckFreeMemory(value), 1);
    EXPECT_GT(value, 1u);
}

TEST_F(StorageChecksTest, Boundaries) {
    const Case cases[] = {
        {"watermark 0 turns the test off", 0, 10, true, 1, 0},
        {"watermark 0 even when nothing is free", 0, 0, true, 1, 0},
        {"free above watermark", 1000, 1001, true, 1, 1001},
        {"free equal to watermark", 1000, 1000, true, 0, 1000},
        {"free below watermark", 1000, 999, true, 0, 1000},
        {"4 GiB free", 0xFFFFFFFF, 0x100000000ull, true, 1, 0xFFFFFFFF},
        {"just under 4 GiB", 5, 0xFFFFFFFFull, true, 1, 0xFFFFFFFF},
        {"failed query passes", 1000, 0, false, 1, 0},
    };
    RunCases(cases, sizeof cases / sizeof cases[0], "\\tolvane\\tmp\\");
}

TEST_F(StorageChecksTest, UnusableFolderFailsWithoutAsking) {
    g_queries = 0;
    g_freeBytes = 1 << 20;
    g_queryWorks = true;
    uint32_t value = 10;
    EXPECT_EQ(CheckFreeStorage(nullptr, value, &FakeStorage), 0);
    EXPECT_EQ(CheckFreeStorage("\\tolvane\\..\\..\\", value, &FakeStorage), 0);
    EXPECT_EQ(value, 10u);
    EXPECT_EQ(g_queries, 0);
    value = 0;
    EXPECT_EQ(CheckFreeStorage(nullptr, value, &FakeStorage), 1);  // off wins
}

}  // namespace
