// Stand-ins for the world a remote delivery talks to: ScriptedMailHost, an SMTP server on the
// far end of a socket pair that answers each command as its script says and keeps what it
// was sent; ScriptedNetwork, a Connector that hands out such hosts by address (an address
// it does not know refuses the connection). With a table zone (FakeDnsResolver) for the DNS,
// no real network and no DNS: every test runs the same on a machine without either.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "smtpclient/connector.h"

struct HostScript {
    std::string greeting = "220 mx.example ready";
    bool pipelining = true;
    // Replies by the start of the command line ("MAIL", "RCPT TO:<b@x.example>"); the longest
    // start that fits wins; a command without one gets "250 ok" (DATA "354 go on").
    std::map<std::string, std::string> replies;
    std::string endReply = "250 queued as 1";
    // Drops the connection at the end of the message instead of answering it.
    bool dropAtEnd = false;
};

class ScriptedMailHost {
  public:
    explicit ScriptedMailHost(HostScript script) : script_(std::move(script)) {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
        server_ = std::thread([this] { Serve(); });
    }
    ~ScriptedMailHost() {
        if (server_.joinable()) server_.join();
        close(fds_[1]);
    }
    ScriptedMailHost(const ScriptedMailHost&) = delete;
    ScriptedMailHost& operator=(const ScriptedMailHost&) = delete;

    // The client's end, which the client owns from then on.
    int ClientEnd() const { return fds_[0]; }
    // Every line the client sent, each ended by "\n", once the client has closed its end.
    std::string Transcript() {
        if (server_.joinable()) server_.join();
        return transcript_;
    }

  private:
    void Write(const std::string& text) {
        const std::string line = text + "\r\n";
        (void)!write(fds_[1], line.data(), line.size());
    }
    bool ReadLine(std::string& line) {
        for (;;) {
            const size_t end = input_.find("\r\n");
            if (end != std::string::npos) {
                line = input_.substr(0, end);
                input_.erase(0, end + 2);
                return true;
            }
            char buffer[4096];
            const ssize_t got = read(fds_[1], buffer, sizeof buffer);
            if (got <= 0) return false;
            input_.append(buffer, static_cast<size_t>(got));
        }
    }
    std::string ReplyTo(const std::string& line) const {
        std::string best;
        std::string reply = line == "DATA" ? "354 go on" : "250 ok";
        for (const auto& [start, answer] : script_.replies) {
            if (line.compare(0, start.size(), start) == 0 && start.size() >= best.size()) {
                best = start;
                reply = answer;
            }
        }
        return reply;
    }
    void Serve() {
        Serve(script_.greeting);
        // Whatever ended the conversation, the client sees the end at once.
        shutdown(fds_[1], SHUT_RDWR);
    }
    void Serve(const std::string& greeting) {
        Write(greeting);
        bool inData = false;
        std::string line;
        while (ReadLine(line)) {
            transcript_ += line + "\n";
            if (inData) {
                if (line != ".") continue;
                inData = false;
                if (script_.dropAtEnd) return;
                Write(script_.endReply);
            } else if (line.compare(0, 4, "EHLO") == 0) {
                Write(script_.pipelining ? "250-mx.example\r\n250 PIPELINING" : "250 mx.example");
            } else if (line == "QUIT") {
                Write("221 bye");
                return;
            } else {
                const std::string reply = ReplyTo(line);
                Write(reply);
                inData = line == "DATA" && reply.compare(0, 3, "354") == 0;
            }
        }
    }

    HostScript script_;
    int fds_[2] = {-1, -1};
    std::string input_;
    std::string transcript_;
    std::thread server_;
};

class ScriptedNetwork : public Connector {
  public:
    // Each connection to `address` meets a new host with `script`.
    void Add(const std::string& address, const HostScript& script) { scripts_[address] = script; }

    int Connect(const std::string& address, unsigned short, uint32_t, std::string& error,
                bool& timedOut) override {
        timedOut = false;
        std::lock_guard<std::mutex> hold(mutex_);
        const auto found = scripts_.find(address);
        if (found == scripts_.end()) {
            error = "Connection refused";
            return -1;
        }
        hosts_.push_back(std::make_unique<ScriptedMailHost>(found->second));
        connected_.push_back(address);
        return hosts_.back()->ClientEnd();
    }

    // The hosts met so far, in the order of connection, and the addresses they were met at.
    std::vector<std::unique_ptr<ScriptedMailHost>>& Hosts() { return hosts_; }
    const std::vector<std::string>& Connected() const { return connected_; }

  private:
    std::mutex mutex_;
    std::map<std::string, HostScript> scripts_;
    std::vector<std::unique_ptr<ScriptedMailHost>> hosts_;
    std::vector<std::string> connected_;
};
