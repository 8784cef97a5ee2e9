// A fresh device root under /tmp for one test, installed while the test runs and removed
// with everything in it afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "platform/device_root.h"

class TempRoot : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/brevlin-platform-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        ASSERT_TRUE(platform::SetDeviceRoot(root_));
        root_ = platform::DeviceRoot();
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // Host path below the root of a relative path written with "/".
    std::string Host(const std::string& relative) const { return root_ + "/" + relative; }

    void MakeFolder(const std::string& relative) const {
        std::filesystem::create_directories(Host(relative));
    }
    void WriteHostFile(const std::string& relative, const std::string& content) const {
        std::filesystem::create_directories(std::filesystem::path(Host(relative)).parent_path());
        std::ofstream(Host(relative), std::ios::binary) << content;
    }
    std::string ReadHostFile(const std::string& relative) const {
        std::ifstream in(Host(relative), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    bool HostExists(const std::string& relative) const {
        std::error_code ignored;
        return std::filesystem::exists(Host(relative), ignored);
    }

    std::string root_;
};
