// The server side of a TLS connection over an accepted socket, with openssl s_client as the
// client. Nothing in the engine builds one yet; the implementation carries it.
#include "net/SslConnectionImplementation.h"
#include "net/SslManager.h"
#include "net/SslTestClient.h"
#include "net/TraceLines.h"
#include "net/peer/ChildProcess.h"
#include "net/peer/PeerUtil.h"
#include "net/peer/TestPki.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using nettest::runUntil;

namespace {

class LoopbackListener {
public:
    LoopbackListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 1);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~LoopbackListener() { ::close(fd_); }
    int port() const { return port_; }
    int accept(int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, timeoutMs) == 1 ? ::accept(fd_, nullptr, nullptr) : -1;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

} // namespace

TEST(SslServerModePeerTest, AcceptedSocketHandshakesAndCarriesData) {
    netpeer::ignoreSigpipe();
    netpeer::TestPki pki;
    ASSERT_EQ("", pki.error());
    ASSERT_EQ(1, SslManager::initSslContext(0, 0, pki.serverCertFile().c_str(), pki.serverKeyFile().c_str(),
                                            pki.caFile().c_str()));
    Reactor reactor;
    nettest::TraceLines trace;
    LoopbackListener listener;
    netpeer::ChildProcess client;
    const std::string clientLog = pki.dir() + "/s_client.log";
    ASSERT_TRUE(client.start({netpeer::ChildProcess::findProgram("openssl"), "s_client", "-connect",
                              "127.0.0.1:" + std::to_string(listener.port()), "-CAfile", pki.caFile(),
                              "-verify_hostname", "localhost", "-verify_return_error"},
                             clientLog));
    int accepted = listener.accept(5000);
    ASSERT_GE(accepted, 0) << netpeer::readFile(clientLog);

    QOXSocket socket(QOXSocket::TCP, nullptr, accepted);
    auto* connection = new SslConnectionImplementation(&reactor, socket);
    nettest::SslTestClient user;
    connection->setListener(&user);
    EXPECT_TRUE(connection->isPlainConnection());
    connection->start();
    ASSERT_TRUE(connection->open(-1, false));
    EXPECT_TRUE(connection->isHandshaking());
    ASSERT_TRUE(runUntil(reactor, [&] { return connection->isHandshaked() || !user.losses.empty(); }))
        << netpeer::readFile(clientLog);
    EXPECT_FALSE(user.handshakeReady); // the server side completes without a callback

    client.writeInput("ping\n");
    ASSERT_TRUE(runUntil(reactor, [&] { return user.input == "ping\n"; })) << user.input;
    EXPECT_TRUE(connection->send("pong\n", 5));
    EXPECT_TRUE(netpeer::waitUntil(
        [&] { return netpeer::readFile(clientLog).find("pong") != std::string::npos; }, 5000));

    client.stop();
    ASSERT_TRUE(runUntil(reactor, [&] { return !user.losses.empty(); }));
    EXPECT_EQ(1u, user.losses.size());
    connection->destroy();
    SslManager::deleteSslContext();
}
