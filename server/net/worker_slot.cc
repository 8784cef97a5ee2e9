#include "server/net/worker_slot.h"

#include "common/socket_base.h"

#include "server/net/line_connection.h"

WorkerSlot::WorkerSlot() = default;

WorkerSlot::~WorkerSlot() {
    // A thread still joinable here would end the process; the listener always joins or
    // detaches first, this is the last guard.
    if (thread.joinable()) thread.detach();
}

void WorkerSlot::MarkConversationEnding() {
    if (finishMarked) return;
    finishMarked = true;
    idle.store(kFinishing);
}

void WorkerSlot::PeerAddressText(char* out, int size) const { SocketAddressText(peer, out, size); }
