#include "server/runtime/process_objects.h"

#include <cassert>
#include <memory>
#include <mutex>

#include "common/key_value_file.h"

#include "server/log/syslog_client.h"
#include "server/runtime/server_settings.h"

namespace {

// Members are constructed in declaration order and destroyed in reverse, which is the
// order the server relies on: the log client outlives both tables.
struct Objects {
    SyslogClient log;
    ServerSettings settings;
    KeyValueFile rcptHosts;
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
ServerSettings& Settings() { return Current().settings; }
KeyValueFile& RcptHosts() { return Current().rcptHosts; }
