#include "server/runtime/process_objects.h"

#include <atomic>
#include <cassert>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/key_value_file.h"

#include "server/log/syslog_client.h"
#include "server/runtime/config.h"
#include "server/runtime/server_settings.h"

// One published pair of tables. A reload makes a new pair (keeping the table it did not
// replace) and publishes it whole; the old pair ends, with every text its tables handed out,
// when the last TablesSnapshot (or thread, see CurrentTables) holding it lets go.
struct TableSet {
    std::shared_ptr<ServerSettings> settings;
    std::shared_ptr<const Config> config;  // made from `settings`
    std::shared_ptr<KeyValueFile> rcptHosts;
};

namespace {

std::atomic<uint64_t> lastGeneration{0};

// The log client is constructed first and destroyed last, so it outlives the tables that
// the objects own (a snapshot that outlives the objects keeps its own tables).
struct Objects {
    SyslogClient log;
    // Tells these objects from the ones of an earlier ProcessObjects (unit tests make several).
    const uint64_t generation = ++lastGeneration;
    std::atomic<std::shared_ptr<const TableSet>> tables;

    Objects() {
        auto first = std::make_shared<TableSet>();
        first->settings = std::make_shared<ServerSettings>();
        first->config = MakeConfig(*first->settings);
        first->rcptHosts = std::make_shared<KeyValueFile>();
        tables.store(std::move(first));
    }
};

std::mutex currentLock;  // held only to make or end the objects
std::atomic<Objects*> current{nullptr};

// Unit tests of single modules use the objects without a ProcessObjects of their own; they
// get one made on first use (with the device root installed at that moment) that lives
// until the process ends.
Objects& Current() {
    Objects* objects = current.load(std::memory_order_acquire);
    if (objects != nullptr) return *objects;
    std::lock_guard<std::mutex> hold(currentLock);
    if (current.load() == nullptr) current.store(new Objects());
    return *current.load();
}

// What this thread reads the tables through: the innermost TablesSnapshot, else the pair
// the thread took on its first read outside a snapshot (kept for the thread's life, since
// nothing tells when it stopped using texts from it; the thread that publishes moves on to
// the pair it published).
struct ThreadTables {
    std::shared_ptr<const TableSet> pinned;
    std::shared_ptr<const TableSet> unpinned;
    uint64_t unpinnedGeneration = 0;
};

thread_local ThreadTables threadTables;

const TableSet& CurrentTables() {
    if (threadTables.pinned) return *threadTables.pinned;
    Objects& objects = Current();
    if (!threadTables.unpinned || threadTables.unpinnedGeneration != objects.generation) {
        threadTables.unpinned = objects.tables.load();
        threadTables.unpinnedGeneration = objects.generation;
    }
    return *threadTables.unpinned;
}

}  // namespace

ProcessObjects::ProcessObjects() {
    std::lock_guard<std::mutex> hold(currentLock);
    assert(current.load() == nullptr);
    current.store(new Objects());
}

ProcessObjects::~ProcessObjects() {
    std::lock_guard<std::mutex> hold(currentLock);
    delete current.exchange(nullptr);
}

SyslogClient& ServerLog() { return Current().log; }
ServerSettings& Settings() { return *CurrentTables().settings; }
KeyValueFile& RcptHosts() { return *CurrentTables().rcptHosts; }
const Config& CurrentConfig() { return *CurrentTables().config; }

std::shared_ptr<const Config> ConfigSnapshot() {
    // The snapshot's own tables when there is one, else the current ones.
    if (threadTables.pinned) return threadTables.pinned->config;
    return Current().tables.load()->config;
}

void PublishTables(std::unique_ptr<ServerSettings> settings,
                   std::unique_ptr<KeyValueFile> rcptHosts) {
    Objects& objects = Current();
    std::shared_ptr<const TableSet> old = objects.tables.load();
    auto next = std::make_shared<TableSet>(*old);
    if (settings) {
        next->settings = std::move(settings);
        next->config = MakeConfig(*next->settings);
    }
    if (rcptHosts) next->rcptHosts = std::move(rcptHosts);
    objects.tables.store(next);
    // The publishing thread reads the new pair from now on; texts it took from the old one
    // before this call are no longer valid (unless a snapshot of its own still holds them).
    threadTables.unpinned = std::move(next);
    threadTables.unpinnedGeneration = objects.generation;
}

TablesSnapshot::TablesSnapshot() : previous_(threadTables.pinned) {
    // Nested snapshots keep the outer one's tables, so one conversation sees one pair.
    held_ = previous_ ? previous_ : Current().tables.load();
    threadTables.pinned = held_;
}

TablesSnapshot::~TablesSnapshot() { threadTables.pinned = std::move(previous_); }

void RemakeConfig() {
    Objects& objects = Current();
    auto next = std::make_shared<TableSet>(*objects.tables.load());
    next->config = MakeConfig(*next->settings);
    objects.tables.store(next);
    threadTables.unpinned = std::move(next);
    threadTables.unpinnedGeneration = objects.generation;
}
