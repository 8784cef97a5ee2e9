/*
 * Grows two sets of ids from one starting value. The constructor puts a wanted id into its set,
 * while an address leaves both sets empty until Learn meets it in a line. Learn reports whether a
 * set grew, so the caller can repeat the reading until none does; Wants only tests membership.
 */
#include "viewer/trace_selection.h"

#include "common/log_events.h"

#include "viewer/message_model.h"

TraceSelection::TraceSelection(std::string_view wanted) : wanted_(wanted) {
    if (IsMessageId(wanted_)) {
        kind_ = Kind::Message;
        messages_.insert(wanted_);
    } else if (IsConversationId(wanted_)) {
        kind_ = Kind::Conversation;
        conversations_.insert(wanted_);
    } else {
        kind_ = Kind::Address;
        wanted_ = LowerAscii(BareAddress(wanted));
    }
}

// The second member is true only for a new id. The sets never shrink, so reading the same lines
// again ends in false.
bool TraceSelection::AddMessage(const std::string& id) { return messages_.insert(id).second; }

bool TraceSelection::AddConversation(const std::string& id) {
    return conversations_.insert(id).second;
}

bool TraceSelection::IsWantedAddress(std::string_view value) const {
    // In an id trace wanted_ holds an id, so the kind is tested before the text.
    return kind_ == Kind::Address && LowerAscii(BareAddress(value)) == wanted_;
}

bool TraceSelection::Learn(const LogLine& line) {
    using namespace log_events;
    if (!line.parsed || line.id.empty()) {
        return false;
    }
    bool found = false;
    if (IsMessageId(line.id)) {
        const std::string* from = line.Get(kKeyFrom);
        const std::string* to = line.Get(kKeyTo);
        const std::string* status = line.Get(kKeyStatus);
        if (line.event == kEventAccepted) {
            const std::string* conn = line.Get(kKeyConn);
            // Compared with wanted_, not with conversations_: a conversation found through a
            // message must not bring in the other messages it carried.
            if ((conn != nullptr && kind_ == Kind::Conversation && *conn == wanted_) ||
                (from != nullptr && IsWantedAddress(*from))) {
                found |= AddMessage(line.id);
            }
            // Tested after the insert above, so a message just added brings in its conversation
            // from the same line.
            if (conn != nullptr && messages_.count(line.id) != 0) {
                found |= AddConversation(*conn);
            }
        } else if (line.event == kEventBounce) {
            const std::string* bounce = line.Get(kKeyId);
            if (bounce != nullptr && IsMessageId(*bounce)) {
                // line.id is the message that bounced and *bounce is the bounce made for it; the
                // link is followed in both directions.
                if (messages_.count(*bounce) != 0) {
                    found |= AddMessage(line.id);
                }
                // A bounce goes to its recipient with the null sender.
                if (messages_.count(line.id) != 0 || (to != nullptr && IsWantedAddress(*to)) ||
                    IsWantedAddress("<>")) {
                    found |= AddMessage(*bounce);
                }
            }
        } else if (to != nullptr && status != nullptr && IsWantedAddress(*to)) {
            // A line with another status adds nothing, even when its recipient is the wanted
            // address.
            static const char* const kStatuses[] = {kStatusDelivered, kStatusSent,
                                                    kStatusDeferred,  kStatusBounced,
                                                    kStatusQueued,    kStatusFailed};
            for (const char* name : kStatuses) {
                if (*status == name) {
                    found |= AddMessage(line.id);
                }
            }
        }
    } else if (IsConversationId(line.id) && line.event == kEventReject) {
        const std::string* from = line.Get(kKeyFrom);
        const std::string* to = line.Get(kKeyTo);
        if ((from != nullptr && IsWantedAddress(*from)) ||
            (to != nullptr && IsWantedAddress(*to))) {
            found |= AddConversation(line.id);
        }
    }
    return found;
}

bool TraceSelection::Wants(const LogLine& line) const {
    return !line.id.empty() &&
           (messages_.count(line.id) != 0 || conversations_.count(line.id) != 0);
}
