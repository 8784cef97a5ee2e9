// POP-before-SMTP records: a client that has just logged in over POP3 may relay over SMTP
// from the same address for a while. A record is an empty file named by the address text
// (IPv4 dotted, or IPv6 with each ":" written as "_") and ".pbs" in the record folder
// (POPAUTHDIR); its last-write time is the moment
// of the latest login from that address. Nothing is logged. Stateless: make one per use;
// records are written by POP3 workers and read by SMTP workers and the housekeeping round
// at the same time, with the file system ordering them.
#pragma once

#include <cstdint>

#include "common/outcome.h"

class PopBeforeSmtp {
  public:
    PopBeforeSmtp() = default;
    virtual ~PopBeforeSmtp();

    // Creates or renews the record of `address` in `folder` (a path of the store, ending
    // with a separator): the file is emptied and its last-write time set to now. A permanent
    // failure when a text is null or the path is unusable; a temporary one, with the
    // system's words, when the file cannot be written (a missing folder is not created).
    Outcome Record(const char* folder, const char* address);

    // True when a record exists whose last-write time, in whole seconds, plus `lifetime`
    // seconds is not earlier than now in whole seconds. An expired record is deleted and
    // gives false; so do a missing or unreadable record, a folder of the record's name and
    // a null text.
    bool Check(const char* folder, const char* address, uint32_t lifetime);

    // Check with the current time given in seconds since 1970 (tests, and a round that
    // checks many records against one moment).
    bool CheckAt(const char* folder, const char* address, uint32_t lifetime, int64_t nowSeconds);
};
