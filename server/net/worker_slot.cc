#include "server/net/worker_slot.h"

#include <cstdio>

#include <arpa/inet.h>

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

void WorkerSlot::PeerAddressText(char* out, int size) const {
    if (out == nullptr || size <= 0) return;
    out[0] = '\0';
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text) == nullptr) return;
    snprintf(out, static_cast<size_t>(size), "%s", text);
}
