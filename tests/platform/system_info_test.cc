/*
 * Checks the host's memory, storage and name figures for plausibility, since exact values differ
 * between machines, and the 32-bit cap at its limits.
 */
#include "platform/system_info.h"

#include <cstdint>

#include <gtest/gtest.h>

#include "fixtures/temp_device_root.h"

namespace {

class SystemInfoTest : public TempDeviceRoot {};

TEST_F(SystemInfoTest, FiguresComeFromTheHost) {
    uint64_t memory = 0;
    ASSERT_TRUE(platform::AvailableMemory(memory));
    EXPECT_GT(memory, 0u);
    EXPECT_EQ(memory % 1024, 0u);  // /proc/meminfo counts in KiB

    uint64_t storage = 0;
    ASSERT_TRUE(platform::FreeStorage("\\", storage));
    EXPECT_GT(storage, 0u);
    EXPECT_FALSE(platform::FreeStorage("\\no\\such\\folder\\", storage));
    EXPECT_FALSE(platform::FreeStorage("\\..\\", storage));

    EXPECT_EQ(platform::CapTo32(0xFFFFFFFFull), 0xFFFFFFFFu);
    // One above the largest 32-bit value: plain truncation would give 0, the cap gives the
    // maximum.
    EXPECT_EQ(platform::CapTo32(0x100000000ull), 0xFFFFFFFFu);
    EXPECT_EQ(platform::CapTo32(12345), 12345u);
    EXPECT_NE(platform::HostName()[0], '\0');
}

}  // namespace
