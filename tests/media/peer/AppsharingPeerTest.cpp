// Application sharing through the test service: a softphone's stream enters one session's
// listener, rides a stream leg to the media engine, which pipes it to the leg the other session
// reserved on the leg-reserved notice, and reaches a local TCP echo; everything comes back the
// same way, byte for byte, also while the media engine reads slowly.

#include "media/AppsharingFakes.h"
#include "media/AppsharingSession.h"
#include "media/EngineMediaTunnels.h"
#include "media/MediaSessionFactory.h"
#include "media/peer/MediaServiceRoad.h"
#include "support/TraceCapture.h"
#include "tunnel/base/peer/ServerAccount.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

const size_t STREAM_BYTES = 1 << 20;
const int STREAM_SECONDS = 60;
// Bytes per second the throttled media engine reads of each leg.
const int THROTTLED_RATE = 256 * 1024;

// The other party's call: the same call, the local user as its remote user.
class PeerOwner : public mediatest::RecordingOwner {
public:
    std::string getRemoteUser() override { return "alice"; }
};

// Waits for the handle to be ready, in short slices so that a stop is seen; false on a stop,
// the stream's time-out or an error.
bool ready(int fd, short events, const std::atomic<bool>& stop)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(STREAM_SECONDS);
    while (!stop && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, 50);
        if (n != 0)
            return n == 1 && (p.revents & (events | POLLHUP)) != 0;
    }
    return false;
}

// The softphone's application-sharing endpoint as the other party's engine reaches it: serves
// one connection on its own thread until it ends, echoing it or keeping what it brings.
class PeerEndpoint {
public:
    enum Mode { ECHO, KEEP };
    explicit PeerEndpoint(Mode mode = ECHO) : mode_(mode), listening_(testsupport::bindLoopback(SOCK_STREAM, port_))
    {
        thread_ = std::thread([this] { serve(); });
    }
    ~PeerEndpoint()
    {
        stop_ = true;
        thread_.join();
        ::close(listening_);
    }
    int port() const { return port_; }
    bool done() const { return done_; }
    // What a keeping endpoint got; valid once done.
    const std::string& received() const { return received_; }

private:
    void serve()
    {
        const int fd = ready(listening_, POLLIN, stop_) ? ::accept(listening_, nullptr, nullptr) : -1;
        char buffer[65536];
        for (ssize_t n; fd >= 0 && ready(fd, POLLIN, stop_) && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
            if (mode_ == KEEP)
                received_.append(buffer, static_cast<size_t>(n));
            else if (::send(fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
                break;
        }
        if (fd >= 0)
            ::close(fd);
        done_ = true;
    }

    const Mode mode_;
    int port_ = 0;
    int listening_;
    std::string received_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// The softphone's stream: writes a patterned MiB to the session's port while reading what comes
// back, on its own thread; done once all came back, or on an error or the time-out.
class StreamClient {
public:
    // A client that only writes closes as soon as the kernel took the last byte.
    StreamClient(unsigned port, bool writeOnly = false)
        : sent_(pattern()),
          writeOnly_(writeOnly),
          thread_([this, port] { run(port); })
    {
    }
    ~StreamClient() { thread_.join(); }
    bool done() const { return done_; }
    // Valid once done.
    const std::string& received() const { return received_; }
    const std::string& sent() const { return sent_; }

private:
    static std::string pattern()
    {
        std::string bytes(STREAM_BYTES, '\0');
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>((i * 7 + i / 65536) & 0xff);
        return bytes;
    }
    void run(unsigned port)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in address = appsharetest::loopbackAddress(static_cast<int>(port));
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            exchange(fd);
        ::close(fd);
        done_ = true;
    }
    void exchange(int fd)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(STREAM_SECONDS);
        size_t written = 0;
        char buffer[65536];
        while ((writeOnly_ ? written : received_.size()) < sent_.size() &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, static_cast<short>(POLLIN | (written < sent_.size() ? POLLOUT : 0)), 0};
            if (::poll(&p, 1, 100) < 0 || (p.revents & (POLLERR | POLLHUP)) != 0)
                return;
            if ((p.revents & POLLOUT) != 0) {
                const ssize_t n =
                    ::send(fd, sent_.data() + written, sent_.size() - written, MSG_DONTWAIT | MSG_NOSIGNAL);
                written += n > 0 ? static_cast<size_t>(n) : 0;
            }
            if ((p.revents & POLLIN) != 0) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n == 0)
                    return;
                if (n > 0)
                    received_.append(buffer, static_cast<size_t>(n));
            }
        }
    }

    const std::string sent_;
    const bool writeOnly_;
    std::string received_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

class AppsharingPeerTest : public mediapeer::MediaServiceRoad {
protected:
    void TearDown() override
    {
        for (auto [session, alive] : {std::pair{local, localAlive}, std::pair{remote, remoteAlive}})
            if (session != nullptr && *alive != nullptr) {
                session->close(CallEndReason::NORMAL);
                until([&] { return *alive == nullptr; });
            }
        MediaServiceRoad::TearDown();
    }

    // Both parties' sessions of one call, registered as reservation listeners; the local one
    // made by the factory from the configuration, on loopback since the softphone is local.
    void start(int echoPort)
    {
        ASSERT_TRUE(engine.config.setOnlyAcceptSipFromLocalHost(true));
        local = dynamic_cast<AppsharingSession*>(CreateAppsharingSession(registration, &owner, "app"));
        ASSERT_NE(local, nullptr);
        localAlive = local->RegResListenerHandler::handle();
        remote = new AppsharingSession(registration, &peerOwner, "app", {InetAddr(0, INADDR_LOOPBACK)}, tunnels);
        remoteAlive = remote->RegResListenerHandler::handle();
        remote->setPeerAddress("127.0.0.1", static_cast<unsigned>(echoPort), 0);
        local->init();
        remote->init();
        ASSERT_EQ(local->getLocalMediaAddress(), "127.0.0.1");
        ASSERT_TRUE(until([this] { return local->isReserved() && remote->isReserved(); })) << server->log();
    }
    // The service tells the other party of a leg reserved under that name.
    bool announce(const std::string& mediaName)
    {
        return server->command("leg-reserved " + std::string(tunnelpeer::USER) + " call-1 alice " + mediaName);
    }
    size_t legsNamed(const std::string& mediaName) const
    {
        size_t count = 0;
        for (const tunnelpeer::TunnelServerProcess::Leg& leg : server->reservedLegs())
            count += leg.mediaName == mediaName ? 1 : 0;
        return count;
    }
    // A MiB through both sessions and back.
    void carryAMiB()
    {
        PeerEndpoint echo;
        start(echo.port());
        StreamClient client(local->getLocalMediaPort());
        ASSERT_TRUE(until([this] { return legsNamed("app-1") == 1; })) << server->log();
        ASSERT_TRUE(announce("app-1"));
        ASSERT_TRUE(until([&] { return client.done(); }, STREAM_SECONDS + 5)) << server->log();
        EXPECT_EQ(client.received().size(), STREAM_BYTES);
        EXPECT_TRUE(client.received() == client.sent()) << "the bytes differ";
        EXPECT_EQ(legsNamed("app-1"), 2u);
        EXPECT_EQ(server->events("STREAM-PAIRED").size(), 2u);
        ASSERT_GE(owner.heard.size(), 2u);
        EXPECT_EQ(owner.heard[0], "reserved app");
        EXPECT_EQ(owner.heard[1], "connected app-1");
        // The softphone hung up: its stream ends, and the other party's with it.
        ASSERT_TRUE(until([this] { return local->connectionNames().empty() && remote->connectionNames().empty(); }))
            << server->log();
        EXPECT_EQ(owner.heard.back(), "disconnected app-1 CLIENT_CONNECTION_LOST");
        EXPECT_EQ(peerOwner.heard.back().rfind("disconnected app-1 ", 0), 0u) << peerOwner.heard.back();
        EXPECT_TRUE(until([this] { return server->releasedLegs().size() == 2; })) << server->log();
    }

    EngineMediaTunnels tunnels{nullptr};
    PeerOwner peerOwner;
    AppsharingSession* local = nullptr;
    AppsharingSession* remote = nullptr;
    ResponseHandler::Handle localAlive;
    ResponseHandler::Handle remoteAlive;
};

TEST_F(AppsharingPeerTest, AMiBTravelsToThePeersEndpointAndBackByteForByte)
{
    carryAMiB();
}

TEST_F(AppsharingPeerTest, AMiBTravelsIntactWhileTheMediaEngineReadsSlowly)
{
    testsupport::TraceCapture capture("MEDIA-CTRL", "INFO");
    ASSERT_TRUE(server->throttleFirstConnection(THROTTLED_RATE));
    carryAMiB();
    EXPECT_GT(capture.count("Connection congested. Stop receiving from local peer"), 0)
        << "the slow reader never held the softphone back";
}

TEST_F(AppsharingPeerTest, ARepeatedLegReservedNoticeMakesNoSecondStream)
{
    PeerEndpoint echo;
    start(echo.port());
    ASSERT_TRUE(announce("app-5"));
    ASSERT_TRUE(announce("app-5"));
    // Notices are handled in order: once the marker's leg is reserved, so is every app-5 one.
    ASSERT_TRUE(announce("app-6"));
    ASSERT_TRUE(until([this] { return legsNamed("app-6") == 1; })) << server->log();
    EXPECT_EQ(legsNamed("app-5"), 1u);
    EXPECT_EQ(remote->connectionNames(), (std::vector<std::string>{"app-5", "app-6"}));
}

// The softphone writes a MiB and hangs up at once while the media engine reads slowly: what
// the tunnel and the media engine's socket still held when the stream ended reaches the peer's
// endpoint all the same, since the leg goes only after the media engine has read the end.
TEST_F(AppsharingPeerTest, AStreamClosedRightAfterItsLastByteStillDeliversItAll)
{
    testsupport::TraceCapture capture("MEDIA-CTRL", "INFO");
    ASSERT_TRUE(server->throttleFirstConnection(THROTTLED_RATE));
    PeerEndpoint sink(PeerEndpoint::KEEP);
    start(sink.port());
    StreamClient client(local->getLocalMediaPort(), true);
    ASSERT_TRUE(until([this] { return legsNamed("app-1") == 1; })) << server->log();
    ASSERT_TRUE(announce("app-1"));
    ASSERT_TRUE(until([&] { return client.done() && sink.done(); }, STREAM_SECONDS + 5)) << server->log();
    EXPECT_EQ(sink.received().size(), STREAM_BYTES);
    EXPECT_TRUE(sink.received() == client.sent()) << "the bytes differ";
    EXPECT_TRUE(until([this] { return local->connectionNames().empty() && remote->connectionNames().empty(); }))
        << server->log();
    EXPECT_EQ(owner.heard.back(), "disconnected app-1 CLIENT_CONNECTION_LOST");
    EXPECT_TRUE(until([this] { return server->releasedLegs().size() == 2; })) << server->log();
    EXPECT_EQ(capture.count("ME closed the ended stream app-1"), 1) << "the leg went before the media engine closed";
}

} // namespace
