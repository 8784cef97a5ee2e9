// A throw-away device root for tests of code that reads and writes files through the
// platform layer: a fresh host folder with a "tolvane" subfolder (the program folder),
// installed as the device root for the test and removed afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "platform/device_root.h"

// In a namespace of its own: other test folders have device-root fixtures too, and two
// inline classes of one name in one test program would break the one-definition rule.
namespace common_fixture {

class TempDeviceRootTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/brevlin-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        std::filesystem::create_directory(root_ + "/tolvane");
        ASSERT_TRUE(platform::SetDeviceRoot(root_));
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // The host path of a path relative to the root ("tolvane/config.txt").
    std::string Host(const std::string& relative) const { return root_ + "/" + relative; }

    // Writes the bytes as they are, made without the code under test.
    void WriteHost(const std::string& relative, const std::string& bytes) const {
        std::ofstream out(Host(relative), std::ios::binary | std::ios::trunc);
        out << bytes;
        ASSERT_TRUE(out.good()) << relative;
    }
    std::string ReadHost(const std::string& relative) const {
        std::ifstream in(Host(relative), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    bool ExistsHost(const std::string& relative) const {
        return std::filesystem::exists(Host(relative));
    }

    std::string root_;
};

}  // namespace common_fixture
