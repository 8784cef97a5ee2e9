// TLS contexts and streams over a connected socket pair: what the certificate loader says
// about bad files, and how a TLS stream keeps the plain socket's contract (0 for a quiet
// time-out, -1 for a closed peer, no SIGPIPE) and refuses an untrusted server.
#include "server/tls/tls_stream.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "common/socket_base.h"

#include "server/tls/tls_context.h"

namespace {

namespace fs = std::filesystem;

// A folder with two self-signed certificates (cert.pem/key.pem, other.pem/other-key.pem),
// made once with the openssl program.
class Pki {
  public:
    static const Pki& Get() {
        static Pki pki;
        return pki;
    }
    std::string Path(const char* name) const { return (folder_ / name).string(); }

    ~Pki() {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

  private:
    Pki() {
        char pattern[] = "/tmp/brevlin-tls-XXXXXX";
        folder_ = mkdtemp(pattern);
        Make("cert.pem", "key.pem");
        Make("other.pem", "other-key.pem");
    }
    void Make(const char* cert, const char* key) {
        const std::string command =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
            "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
            Path(key) + " -out " + Path(cert) + " 2>/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    fs::path folder_;
};

std::unique_ptr<TlsContext> ServerContext() {
    std::string error;
    auto context =
        TlsContext::ForServer(Pki::Get().Path("cert.pem"), Pki::Get().Path("key.pem"), error);
    EXPECT_TRUE(context) << error;
    return context;
}

TEST(TlsContext, LoadFailuresNameTheFileAndTheReason) {
    const Pki& pki = Pki::Get();
    const std::string garbage = pki.Path("garbage.pem");
    std::ofstream(garbage) << "-----BEGIN PRIVATE KEY-----\nbroken\n-----END PRIVATE KEY-----\n";
    struct Case {
        const char* name;
        std::string cert;
        std::string key;
        std::string named;  // the file the error must name
    } cases[] = {
        {"missing certificate", pki.Path("absent.pem"), pki.Path("key.pem"), "absent.pem"},
        {"broken key", pki.Path("cert.pem"), garbage, "garbage.pem"},
        {"key of another certificate", pki.Path("cert.pem"), pki.Path("other-key.pem"),
         "other-key.pem"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(TlsContext::ForServer(c.cert, c.key, error)) << c.name;
        EXPECT_NE(error.find(c.named), std::string::npos) << c.name << ": " << error;
        // The file name alone is no reason: something follows it.
        EXPECT_GT(error.size(), error.find(c.named) + c.named.size() + 2)
            << c.name << ": " << error;
    }
    std::string error;
    EXPECT_TRUE(TlsContext::ForServer(pki.Path("cert.pem"), pki.Path("key.pem"), error)) << error;
}

// Both ends of a connected pair, each a SocketBase with a short time-out.
struct Pair {
    Pair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        server = std::make_unique<SocketBase>(SocketBase::AttachHandle{fds[0]});
        client = std::make_unique<SocketBase>(SocketBase::AttachHandle{fds[1]});
        server->SetTimeout(0, 200000);
        client->SetTimeout(0, 200000);
    }
    std::unique_ptr<SocketBase> server;
    std::unique_ptr<SocketBase> client;
};

struct Handshake {
    std::unique_ptr<TlsStream> server;
    std::unique_ptr<TlsStream> client;
    std::string serverError;
    std::string clientError;
};

Handshake ShakeHands(Pair& pair, const TlsContext& serverContext, const TlsContext& clientContext,
                     const std::string& name = "localhost") {
    Handshake result;
    HandshakeLimit limit;
    limit.seconds = 20;
    std::thread serverSide([&] {
        result.server = TlsStream::Accept(*pair.server, serverContext, limit, result.serverError);
    });
    result.client =
        TlsStream::Connect(*pair.client, clientContext, name, limit, result.clientError);
    serverSide.join();
    return result;
}

TEST(TlsStream, KeepsTheSocketContract) {
    auto serverContext = ServerContext();
    std::string error;
    auto clientContext = TlsContext::ForClient(false, "", error);
    ASSERT_TRUE(clientContext) << error;
    Pair pair;
    Handshake tls = ShakeHands(pair, *serverContext, *clientContext);
    ASSERT_TRUE(tls.server && tls.client) << tls.serverError << " / " << tls.clientError;
    EXPECT_EQ(std::string(tls.server->Protocol()).rfind("TLSv1.", 0), 0u);

    char buffer[64];
    // Nothing sent: a time-out, not a failure, and the stream stays usable.
    EXPECT_EQ(tls.server->Receive(buffer, sizeof buffer), 0);
    ASSERT_EQ(tls.client->Send("NOOP\r\nQUIT\r\n", 12), 12);
    int got = 0;
    for (int round = 0; round < 50 && got < 12; ++round) {
        const int n = tls.server->Receive(buffer + got, sizeof buffer - got);
        ASSERT_GE(n, 0);
        got += n;
    }
    EXPECT_EQ(std::string(buffer, got), "NOOP\r\nQUIT\r\n");

    // The peer goes away without a goodbye: reads fail, and writes fail instead of raising
    // SIGPIPE (which would end this test program).
    tls.client.reset();
    pair.client->Close();
    int result = 0;
    for (int round = 0; round < 50 && result == 0; ++round) {
        result = tls.server->Receive(buffer, sizeof buffer);
    }
    EXPECT_EQ(result, -1);
    const std::string big(1 << 20, 'x');
    EXPECT_LT(tls.server->Send(big.data(), static_cast<int>(big.size())), 1);
}

TEST(TlsStream, CheckedClientRefusesUntrustedOrMisnamedServer) {
    auto serverContext = ServerContext();
    struct Case {
        const char* name;
        const char* caFile;
        const char* peerName;
        bool accepted;
    } cases[] = {
        {"trusted", "cert.pem", "localhost", true},
        {"trusted by address", "cert.pem", "127.0.0.1", true},
        {"another authority", "other.pem", "localhost", false},
        {"another name", "cert.pem", "mail.example.org", false},
    };
    for (const Case& c : cases) {
        std::string error;
        auto clientContext = TlsContext::ForClient(true, Pki::Get().Path(c.caFile), error);
        ASSERT_TRUE(clientContext) << error;
        Pair pair;
        Handshake tls = ShakeHands(pair, *serverContext, *clientContext, c.peerName);
        EXPECT_EQ(tls.client != nullptr, c.accepted) << c.name << ": " << tls.clientError;
        if (!c.accepted) {
            EXPECT_NE(tls.clientError.find("certificate not trusted"), std::string::npos)
                << c.name << ": " << tls.clientError;
        }
    }
}

TEST(TlsStream, HandshakeEndsOnStopOrSilence) {
    auto serverContext = ServerContext();
    Pair pair;  // the client never speaks
    std::string error;
    HandshakeLimit limit;
    limit.seconds = 1;
    EXPECT_FALSE(TlsStream::Accept(*pair.server, *serverContext, limit, error));
    EXPECT_EQ(error, "handshake timed out");

    std::atomic<int> stop{1};
    limit.seconds = 60;
    limit.stop = &stop;
    EXPECT_FALSE(TlsStream::Accept(*pair.server, *serverContext, limit, error));
    EXPECT_EQ(error, "stop requested during the handshake");
}

}  // namespace
