// A device root with a password file and the account settings, for the accounts tests.
// The settings are the process-wide table, set afresh by every test.
#pragma once

#include <string>

#include "common/key_value_table.h"

#include "server/runtime/process_objects.h"
#include "server/runtime/server_settings.h"

#include "fixtures/changed_setting.h"
#include "fixtures/temp_device_root.h"

class AccountsTest : public TempServerRoot {
  protected:
    void SetUp() override {
        TempServerRoot::SetUp();
        ASSERT_TRUE(SetSetting("ME", "example.org"));
        ASSERT_TRUE(SetSetting("HOMEDIR", "\\tolvane\\local\\"));
        ASSERT_TRUE(SetSetting("PASSWDFILE", "\\tolvane\\passwd.txt"));
    }
};
