// The log viewer's handling of received datagrams: the priority prefix, the severity
// filter and label, the cache, the log file (rotated at a small size limit) and the masked
// display text. Input: one byte for the severity filter, then records of a length byte
// (times five, so datagrams above the 1024-byte limit occur), a byte whose low bits pick
// the sender (allowed or not) and whether a flush follows, and the datagram's bytes.
// Every datagram lies on the heap at its exact size, and the display must only ever get
// printable bytes, CR and LF.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "viewer/log_file.h"
#include "viewer/receiver_core.h"
#include "viewer/receiver_output.h"
#include "viewer/syslog_line.h"
#include "viewer/viewer_settings.h"

#include "support/fuzz_input.h"
#include "support/fuzz_root.h"

namespace {

[[noreturn]] void Broken(const char* what) {
    std::fprintf(stderr, "viewer datagram: %s\n", what);
    std::abort();
}

class CheckedDisplay : public ReceiverOutput {
  public:
    void ShowText(const char* text, size_t length) override {
        for (size_t i = 0; i < length; ++i) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if ((c < 32 || c > 126) && c != '\r' && c != '\n') Broken("unprintable byte shown");
        }
    }
};

sockaddr_in Sender(bool allowed) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(514);
    address.sin_addr.s_addr = htonl(allowed ? INADDR_LOOPBACK : 0x0A000001);
    return address;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const FuzzRoot& root = FuzzRoot::Install({
        {"tarnic/tarnicconf.txt", "allowfrom 127.0.0.1\r\nlogsize 4096\r\n"},
    });
    static ViewerSettings* settings = [&root] {
        auto* made = new ViewerSettings;
        if (!made->LoadSettings(root.Host("tarnic/tarnicconf.txt"))) Broken("settings not read");
        return made;
    }();

    FuzzInput input(data, size);
    std::atomic<int> filter{input.Byte() % 9};
    LogFile log(root.Host("tarnic/maillog.txt"));
    CheckedDisplay display;
    ReceiverCore core(*settings, filter, log, display);

    while (!input.Empty()) {
        const size_t length = static_cast<size_t>(input.Byte()) * 5;
        const uint8_t flags = input.Byte();
        const std::string_view bytes = input.Bytes(length);
        std::unique_ptr<char[]> datagram(new char[bytes.size() > 0 ? bytes.size() : 1]);
        std::memcpy(datagram.get(), bytes.data(), bytes.size());

        int severity = -1;
        if (ParsePrioritySeverity(datagram.get(), bytes.size(), &severity) &&
            (severity < 0 || severity >= kSeverityCount)) {
            Broken("severity out of range");
        }
        core.TakeDatagram(datagram.get(), bytes.size(), Sender((flags & 1) == 0));
        if ((flags & 2) != 0) core.Flush();
    }
    core.Flush();
    return 0;
}
