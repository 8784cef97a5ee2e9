#include "server/core/session_factory.h"

#include <new>

#include "server/net/worker_slot.h"
#include "server/pop3/pop3_session.h"
#include "server/smtp/smtp_session.h"
#include "server/smtp/smtp_settings.h"

std::unique_ptr<LineConnection> MakeSession(uint16_t service, WorkerSlot* slot) {
    switch (service) {
        case kServiceSmtp:
            return std::unique_ptr<LineConnection>(new (std::nothrow) SmtpSession(slot));
        case kServicePop3:
            return std::unique_ptr<LineConnection>(new (std::nothrow) Pop3Session(slot));
        default:
            return nullptr;
    }
}

std::string BusyReply(uint16_t service) {
    if (service == kServiceSmtp) {
        return std::string("421 ") + SmtpMe() + " Service busy, try again later.\r\n";
    }
    return "-ERR [SYS/TEMP] server busy, try again later.\r\n";
}
