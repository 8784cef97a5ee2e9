#include "server/runtime/process_objects.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/key_value_file.h"

#include "server/runtime/server_settings.h"

namespace {

// An accepted-domain table that counts its end.
class CountedTable : public KeyValueFile {
  public:
    explicit CountedTable(std::atomic<int>& ended) : ended_(ended) {}
    ~CountedTable() override { ++ended_; }

  private:
    std::atomic<int>& ended_;
};

std::unique_ptr<ServerSettings> SettingsWithMe(const std::string& me) {
    auto settings = std::make_unique<ServerSettings>();
    settings->Set("ME", me.c_str());
    return settings;
}

class TablesSnapshotTest : public ::testing::Test {
  protected:
    // Later tests of this program get fresh tables, as at start.
    void TearDown() override {
        PublishTables(std::make_unique<ServerSettings>(), std::make_unique<KeyValueFile>());
    }
};

TEST_F(TablesSnapshotTest, ReplacedTableLivesUntilTheLastSnapshotHoldingItEnds) {
    std::atomic<int> ended{0};
    auto first = std::make_unique<CountedTable>(ended);
    first->Set("first.example", "kept");
    PublishTables(nullptr, std::move(first));
    ServerSettings* settingsBefore = &Settings();
    {
        TablesSnapshot conversation;
        const char* text = RcptHosts().Get("first.example");
        ASSERT_NE(nullptr, text);
        PublishTables(nullptr, std::make_unique<KeyValueFile>());
        EXPECT_EQ(0, ended.load());
        EXPECT_STREQ("kept", text);  // a freed table would be caught by the sanitizers
        EXPECT_STREQ("kept", RcptHosts().Get("first.example"));
        {
            TablesSnapshot nested;  // the conversation's tables, not the new ones
            EXPECT_STREQ("kept", RcptHosts().Get("first.example"));
        }
        EXPECT_EQ(0, ended.load());
    }
    EXPECT_EQ(1, ended.load());
    EXPECT_EQ(nullptr, RcptHosts().Get("first.example"));  // the publisher reads the new one
    EXPECT_EQ(settingsBefore, &Settings());                // the table not replaced stays
    {
        TablesSnapshot later;
        EXPECT_EQ(nullptr, RcptHosts().Get("first.example"));
    }
}

// Conversations on other threads read through snapshots while the main thread publishes new
// tables again and again: each sees one table from its start to its end, its texts stay
// valid (the sanitizer build checks every read), and it never sees an empty table.
TEST_F(TablesSnapshotTest, ConversationsReadSafelyWhileTablesArePublished) {
    PublishTables(SettingsWithMe("host-0"), nullptr);
    std::atomic<bool> stop{false};
    std::atomic<int> conversations{0};
    std::atomic<int> faults{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 2; ++w) {
        workers.emplace_back([&] {
            while (!stop.load()) {
                TablesSnapshot conversation;
                const char* me = Settings().Get("ME");
                const std::string copy = me != nullptr ? me : "";
                for (int i = 0; i < 20; ++i) std::this_thread::yield();
                if (copy.rfind("host-", 0) != 0 || std::strcmp(me, copy.c_str()) != 0 ||
                    Settings().Get("ME") != me) {
                    ++faults;
                }
                ++conversations;
            }
        });
    }
    for (int n = 1; n <= 300; ++n)
        PublishTables(SettingsWithMe("host-" + std::to_string(n)), nullptr);
    while (conversations.load() < 100) std::this_thread::yield();
    stop.store(true);
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(0, faults.load());
    EXPECT_STREQ("host-300", Settings().Get("ME"));
}

}  // namespace
