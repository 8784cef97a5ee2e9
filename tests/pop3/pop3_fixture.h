// A temporary device root with a mailbox folder, for the POP3 unit tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/device_root.h"

class Pop3RootTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/pop3-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        std::filesystem::create_directories(root_ / "tolvane" / "local" / "bob");
        std::filesystem::create_directories(root_ / "tolvane" / "tmp");
        ASSERT_TRUE(platform::SetDeviceRoot(root_.string()));
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    // Host path of a name inside bob's mailbox.
    std::filesystem::path Mailbox(const std::string& name = "") const {
        return root_ / "tolvane" / "local" / "bob" / name;
    }
    void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
        std::ofstream out(path, std::ios::binary);
        out << bytes;
        ASSERT_TRUE(out.good()) << path;
    }
    void WriteMessage(const std::string& name, const std::string& bytes) {
        WriteFile(Mailbox(name), bytes);
    }

    std::filesystem::path root_;
};
