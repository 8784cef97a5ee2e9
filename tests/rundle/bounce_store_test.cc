// Where a stored bounce lands, over a fresh server layout with the default settings (ME
// "localhost"): a local sender's mailbox, a queue entry for a sender elsewhere, the
// postmaster's mailbox for a local sender who has none, and nowhere (with a reason) when
// neither mailbox nor spool folder can take it. Every file the bounce leaves in the
// mailboxes and the queue is listed, so a stray or missing copy shows.
#include "rundle/bounce_store.h"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/log/syslog_client.h"

#include "fixtures/temp_device_root.h"

namespace {

constexpr char kLetter[] =
    "From: Mail Delivery <postmaster@localhost>\r\nSubject: failed\r\n"
    "\r\nbody\r\n";

class BounceStoreTest : public TempServerRoot {
  protected:
    void SetUp() override {
        TempServerRoot::SetUp();
        SyslogClient::SetTargetPort(SyslogClient::kNoDatagrams);
        MakeFolder("tolvane/queue/index");
        MakeFolder("tolvane/local");
    }
    // The files below the mailboxes and the queue, relative to the server's folder.
    std::set<std::string> StoredFiles() const {
        std::set<std::string> files;
        const std::filesystem::path server = Host("tolvane");
        for (const char* top : {"local", "queue"}) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(server / top)) {
                if (entry.is_regular_file()) {
                    files.insert(std::filesystem::relative(entry.path(), server).string());
                }
            }
        }
        return files;
    }

    SyslogClient log_;
};

TEST_F(BounceStoreTest, TheBounceLandsWithTheSenderThePostmasterOrTheQueue) {
    using Where = StoredBounce::Where;
    struct Case {
        const char* sender;
        std::vector<const char*> mailboxes;  // folders made below tolvane/local
        bool spoolFolder;                    // tolvane/tmp is there
        Where where;
        std::vector<std::string> files;  // below tolvane/, "%" standing for the file name
        const char* reason;              // part of the reason when not stored
    };
    const std::vector<Case> cases = {
        {"bob@localhost", {"bob", "postmaster"}, true, Where::Mailbox, {"local/bob/%"}, ""},
        {"Bob@LOCALHOST", {"bob"}, true, Where::Mailbox, {"local/bob/%"}, ""},
        {"s@far.example", {"postmaster"}, true, Where::Queue, {"queue/%", "queue/index/%"}, ""},
        // A local sender without a mailbox, and a local part that can name none.
        {"gone@localhost", {"postmaster"}, true, Where::Postmaster, {"local/postmaster/%"}, ""},
        {"../x@localhost", {"postmaster"}, true, Where::Postmaster, {"local/postmaster/%"}, ""},
        {"gone@localhost", {}, true, Where::NotStored, {}, "neither the sender's nor"},
        {"bob@localhost", {"bob"}, false, Where::NotStored, {}, "TMPDIR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sender) + (c.spoolFolder ? "" : " without spool folder"));
        std::filesystem::remove_all(Host("tolvane/local"));
        std::filesystem::remove_all(Host("tolvane/queue"));
        MakeFolder("tolvane/queue/index");
        MakeFolder("tolvane/local");
        for (const char* mailbox : c.mailboxes) MakeFolder(std::string("tolvane/local/") + mailbox);
        if (c.spoolFolder) {
            MakeFolder("tolvane/tmp");
        } else {
            std::filesystem::remove_all(Host("tolvane/tmp"));
        }

        const StoredBounce stored = StoreBounce(c.sender, "here.example", kLetter, log_);
        EXPECT_EQ(stored.where, c.where);
        std::vector<std::string> want;
        for (std::string file : c.files) {
            want.push_back(file.replace(file.find('%'), 1, stored.name));
        }
        EXPECT_EQ(StoredFiles(), std::set<std::string>(want.begin(), want.end()));
        if (c.where == Where::NotStored) {
            EXPECT_NE(stored.reason.find(c.reason), std::string::npos) << stored.reason;
            continue;
        }
        ASSERT_FALSE(stored.name.empty());
        const std::string copy = ReadHost("tolvane/" + want.front());  // the message itself
        EXPECT_EQ(copy.rfind("Return-Path: <>\r\nReceived: by here.example (rundle); ", 0), 0u)
            << copy;
        EXPECT_EQ(copy.substr(copy.size() - (sizeof kLetter - 1)), kLetter);
    }
}

}  // namespace
