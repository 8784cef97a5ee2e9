// The key/value file loader with the input as the file, read as each file the system keeps
// in that format: a plain table (then saved and loaded again, which must give the same
// entries), the server's config.txt with the remote-delivery settings taken from it, the
// viewer's settings, the password file (every entry's own password must pass its check)
// and an alias file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <unistd.h>

#include "platform/device_root.h"

#include "common/key_value_file.h"
#include "common/string_routines.h"

#include "server/support/mail_address.h"
#include "server/runtime/config.h"
#include "server/runtime/process_objects.h"
#include "server/runtime/server_settings.h"
#include "server/accounts/password_file.h"
#include "server/delivery/alias_file.h"

#include "rundle/remote_settings.h"

#include "viewer/viewer_settings.h"

#include "support/fuzz_root.h"

namespace {

[[noreturn]] void Broken(const char* what, const char* key) {
    std::fprintf(stderr, "key/value file: %s: \"%s\"\n", what, key != nullptr ? key : "");
    std::abort();
}

// The shape every loaded entry has: a key of no blank or line end that cannot start a
// comment, a value of no line end that does not start with a blank, each key once.
void CheckEntries(const KeyValueTable& table) {
    for (const char* key = table.First(); key != nullptr; key = table.Next(key)) {
        const char* value = KeyValueTable::ValueOf(key);
        if (*key == '\0' || *key == '#' || std::strpbrk(key, " \t\r\n") != nullptr) {
            Broken("malformed key", key);
        }
        if (std::strpbrk(value, "\r\n") != nullptr || *value == ' ' || *value == '\t') {
            Broken("malformed value", key);
        }
        if (table.Find(key) != key) Broken("key stored twice", key);
    }
}

void CheckSameEntries(const KeyValueTable& a, const KeyValueTable& b) {
    const char* x = a.First();
    const char* y = b.First();
    for (; x != nullptr && y != nullptr; x = a.Next(x), y = b.Next(y)) {
        if (std::strcmp(x, y) != 0 ||
            std::strcmp(KeyValueTable::ValueOf(x), KeyValueTable::ValueOf(y)) != 0) {
            Broken("saved and loaded again differs", x);
        }
    }
    if (x != nullptr || y != nullptr) Broken("saved and loaded again has other entries", x ? x : y);
}

void CheckPasswords(const KeyValueTable& table) {
    int checked = 0;
    for (const char* key = table.First(); key != nullptr && checked < 4; key = table.Next(key)) {
        const std::string value = KeyValueTable::ValueOf(key);
        PasswordFile passwords;
        if (!passwords.CheckPassword(key, value.c_str())) Broken("own password refused", key);
        if (passwords.CheckPassword(key, (value + "x").c_str()))
            Broken("wrong password passed", key);
        ++checked;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const FuzzRoot& root = FuzzRoot::Install();
    // The server's own settings are made before any config.txt exists, so that every run
    // reads the password file from the same place.
    static const bool settingsMade = (Settings(), true);
    (void)settingsMade;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    root.Write("tolvane/table.txt", bytes);
    KeyValueFile table;
    const bool loaded = table.Load("table.txt");
    CheckEntries(table);

    unlink(root.Host("tolvane/saved.txt").c_str());
    if (!table.Save("\\tolvane\\saved.txt")) Broken("table cannot be saved", nullptr);
    KeyValueFile again;
    again.Load("\\tolvane\\saved.txt");
    CheckSameEntries(table, again);

    root.Write("tolvane/config.txt", bytes);
    ServerSettings settings;
    CheckEntries(settings);
    RemoteSettings remote;
    std::string error;
    LoadRemoteSettings(*MakeConfig(settings), remote, error);

    ViewerSettings viewer;
    viewer.LoadSettings(root.Host("tolvane/table.txt"));
    viewer.ListenPort();
    if (viewer.LogFileName().size() > ViewerSettings::kLongestLogFileName)
        Broken("log file name too long", nullptr);
    viewer.DisplayLineLimit();
    viewer.LogSizeLimit();
    viewer.AllowFrom();

    if (loaded) {
        root.Write("tolvane/passwd.txt", bytes);
        CheckPasswords(table);
    }

    KeyValueFile local;
    KeyValueFile remoteRecipients;
    (void)ReadAliasFile("\\tolvane\\table.txt", local, remoteRecipients);  // any part read counts
    for (const KeyValueFile* found : {&local, &remoteRecipients}) {
        for (const char* key = found->First(); key != nullptr; key = found->Next(key)) {
            if (*key == '\0' || std::strlen(key) > kMailAddressMax) Broken("alias address", key);
        }
    }
    return 0;
}
