// Makes the session object a worker runs for each connection of its service.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "server/net/line_connection.h"

struct WorkerSlot;

// Service codes of the two protocol services.
constexpr uint16_t kServicePop3 = 0;
constexpr uint16_t kServiceSmtp = 1;

// A new session for `service` (kServiceSmtp or kServicePop3) bound to `slot`, which must
// outlive it; the caller owns the result. Null for another service code or without memory.
// Each conversation the session runs (Run) holds a TablesSnapshot and a ServerTlsSnapshot
// from start to end.
// Thread safe.
std::unique_ptr<LineConnection> MakeSession(uint16_t service, WorkerSlot* slot);

// The line a client of `service` gets when every worker is busy, CR LF included:
// "421 <ME> Service busy, try again later." for SMTP, "-ERR [SYS/TEMP] server busy, try
// again later." for POP3. Thread safe.
std::string BusyReply(uint16_t service);
