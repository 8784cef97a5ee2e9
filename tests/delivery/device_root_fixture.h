// A temporary device root laid out as a fresh server installation (tolvane/ with local/,
// tmp/, queue/index/, popauth/), and a receiver for the syslog datagrams the code under
// test sends. Shared by the delivery and core tests.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "server/core/process_objects.h"
#include "server/log/syslog_client.h"

#include "fixtures/temp_device_root.h"

class DeviceRootTest : public TempServerRoot {
  protected:
    void SetUp() override {
        TempServerRoot::SetUp();
        for (const char* folder : {"local", "queue/index", "popauth"}) {
            MakeFolder(std::string("tolvane/") + folder);
        }
    }

    // Host path of a name below the server's folder ("local/bob").
    std::filesystem::path ServerPath(const std::string& belowServerFolder) const {
        return std::filesystem::path(Host("tolvane")) / belowServerFolder;
    }
};

// Receives the datagrams sent to a free UDP port of 127.0.0.1; SyslogClients made (or
// retargeted) after construction send there.
class LogCapture {
  public:
    LogCapture() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            SyslogClient::SetTargetPort(ntohs(address.sin_port));
        }
    }
    ~LogCapture() {
        SyslogClient::SetTargetPort(514);
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every datagram received so far, waiting until none has come for a while.
    std::vector<std::string> Lines() {
        char buffer[2048];
        pollfd waiting{fd_, POLLIN, 0};
        while (poll(&waiting, 1, 300) == 1) {
            ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n < 0) {
                break;
            }
            lines_.emplace_back(buffer, static_cast<size_t>(n));
        }
        return lines_;
    }
    // The messages (the text after "tag: ") of the lines with priority `priority`.
    std::vector<std::string> Messages(int priority) {
        std::vector<std::string> messages;
        std::string head = "<" + std::to_string(priority) + ">";
        for (const std::string& line : Lines()) {
            size_t colon = line.find(": ");
            if (line.rfind(head, 0) == 0 && colon != std::string::npos) {
                messages.push_back(line.substr(colon + 2));
            }
        }
        return messages;
    }

  private:
    int fd_ = -1;
    std::vector<std::string> lines_;
};

// A server root whose process-wide log client (facility 2) sends to a LogCapture for the
// length of each test, then back to where it sent before.
class LoggedServerRootTest : public DeviceRootTest {
  protected:
    void SetUp() override {
        DeviceRootTest::SetUp();
        ServerLog().SetFacility(2);
        ServerLog().Retarget();
    }
    void TearDown() override {
        capture_.reset();
        ServerLog().Retarget();
        DeviceRootTest::TearDown();
    }
    std::unique_ptr<LogCapture> capture_ = std::make_unique<LogCapture>();
};
