#include "server/core/session_factory.h"

#include <new>

#include "server/net/worker_slot.h"
#include "server/tls/server_tls.h"
#include "server/runtime/process_objects.h"
#include "server/pop3/pop3_session.h"
#include "server/smtp/smtp_session.h"
#include "server/smtp/smtp_settings.h"

namespace {

// A session whose every conversation holds the tables and the TLS context current at its
// start: the texts the session takes from them stay valid through a reload, which counts
// from the next conversation, and what a reload replaced is freed once its conversations end.
template <class Session>
class ConversationSession final : public Session {
  public:
    using Session::Session;
    int Run() override {
        TablesSnapshot tables;
        ServerTlsSnapshot tls;  // STARTTLS gives the certificate that EHLO was made with
        return Session::Run();
    }
};

}  // namespace

std::unique_ptr<LineConnection> MakeSession(uint16_t service, WorkerSlot* slot) {
    TablesSnapshot tables;  // the constructors read settings, on a listener's thread
    switch (service) {
        case kServiceSmtp:
            return std::unique_ptr<LineConnection>(new (std::nothrow)
                                                       ConversationSession<SmtpSession>(slot));
        case kServicePop3:
            return std::unique_ptr<LineConnection>(new (std::nothrow)
                                                       ConversationSession<Pop3Session>(slot));
        default:
            return nullptr;
    }
}

std::string BusyReply(uint16_t service) {
    TablesSnapshot tables;  // ME is read on the listener's thread
    if (service == kServiceSmtp) {
        return std::string("421 ") + SmtpMe() + " Service busy, try again later.\r\n";
    }
    return "-ERR [SYS/TEMP] server busy, try again later.\r\n";
}
