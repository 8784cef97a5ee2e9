// A temporary device root with bob's mailbox folder, for the POP3 unit tests.
#pragma once

#include <filesystem>
#include <string>

#include "fixtures/temp_device_root.h"

class Pop3RootTest : public TempServerRoot {
  protected:
    void SetUp() override {
        TempServerRoot::SetUp();
        MakeFolder("tolvane/local/bob");
    }

    // Host path of a name inside bob's mailbox.
    std::filesystem::path Mailbox(const std::string& name = "") const {
        return std::filesystem::path(Host("tolvane/local/bob")) / name;
    }
    void WriteMessage(const std::string& name, const std::string& bytes) {
        WriteFile(Mailbox(name), bytes);
    }
};
