#include "server/runtime/process_objects.h"

#include <atomic>
#include <cassert>
#include <memory>
#include <mutex>
#include <vector>

#include "common/key_value_file.h"

#include "server/log/syslog_client.h"
#include "server/runtime/server_settings.h"

namespace {

// The log client is constructed first and destroyed last, so it outlives both tables.
// The tables are published through atomic pointers: a reload makes new ones and publishes
// them whole, and a worker thread reads either the old or the new table, never one being
// changed. A replaced table is kept until the objects end, because a worker may still hold
// texts that Get returned from it (a few kilobytes per reload).
struct Objects {
    SyslogClient log;
    std::vector<std::unique_ptr<ServerSettings>> settingsKept;
    std::vector<std::unique_ptr<KeyValueFile>> rcptHostsKept;
    std::atomic<ServerSettings*> settings{nullptr};
    std::atomic<KeyValueFile*> rcptHosts{nullptr};

    Objects() {
        settingsKept.push_back(std::make_unique<ServerSettings>());
        settings.store(settingsKept.back().get());
        rcptHostsKept.push_back(std::make_unique<KeyValueFile>());
        rcptHosts.store(rcptHostsKept.back().get());
    }
};

std::mutex currentLock;
Objects* current = nullptr;

// Unit tests of single modules use the objects without a ProcessObjects of their own; they
// get one made on first use (with the device root installed at that moment) that lives
// until the process ends.
Objects& Current() {
    std::lock_guard<std::mutex> hold(currentLock);
    if (current == nullptr) current = new Objects();
    return *current;
}

}  // namespace

ProcessObjects::ProcessObjects() {
    std::lock_guard<std::mutex> hold(currentLock);
    assert(current == nullptr);
    current = new Objects();
}

ProcessObjects::~ProcessObjects() {
    std::lock_guard<std::mutex> hold(currentLock);
    delete current;
    current = nullptr;
}

SyslogClient& ServerLog() { return Current().log; }
ServerSettings& Settings() { return *Current().settings.load(); }
KeyValueFile& RcptHosts() { return *Current().rcptHosts.load(); }

void PublishTables(std::unique_ptr<ServerSettings> settings,
                   std::unique_ptr<KeyValueFile> rcptHosts) {
    Objects& objects = Current();
    if (settings) {
        objects.settingsKept.push_back(std::move(settings));
        objects.settings.store(objects.settingsKept.back().get());
    }
    if (rcptHosts) {
        objects.rcptHostsKept.push_back(std::move(rcptHosts));
        objects.rcptHosts.store(objects.rcptHostsKept.back().get());
    }
}
