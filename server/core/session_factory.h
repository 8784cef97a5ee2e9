// Makes the session object a worker runs for each connection of its service.
#pragma once

#include <cstdint>
#include <memory>

#include "server/net/line_connection.h"

struct WorkerSlot;

// Service codes of the two protocol services.
constexpr uint16_t kServicePop3 = 0;
constexpr uint16_t kServiceSmtp = 1;

// A new session for `service` (kServiceSmtp or kServicePop3) bound to `slot`, which must
// outlive it; the caller owns the result. Null for another service code or without memory.
// Thread safe.
std::unique_ptr<LineConnection> MakeSession(uint16_t service, WorkerSlot* slot);
