// The tunnelled session over a fake registration and fake media tunnels, with its relays' real
// sockets on loopback: the frames both ways, the blocked and congested tunnel, a close that
// overtakes the tunnel, and a session without sockets.

#include "media/TunneledRtpSession.h"
#include "media/LoopbackPeer.h"
#include "media/MediaFakes.h"
#include "media/UdpTunnelRelay.h"
#include "net/NetUtil.h"
#include "net/UdpSocket.h"
#include "sdk/core/ConnectError.h"
#include "sdk/core/UdpPortManager.h"
#include "support/ReactorLoop.h"
#include "support/TraceCapture.h"
#include "thread/TimeValue.h"
#include "util/Reactor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using mediatest::FakeTunnelProvider;
using mediatest::HandlerRegistration;
using mediatest::RecordingOwner;

// An RTP port and the next one, as the engine's port manager hands them out.
void socketPair(UdpSocket*& rtp, UdpSocket*& rtcp)
{
    UdpPortManager ports(20000, 40000);
    ASSERT_TRUE(ports.getConsecutiveUdpSockets(&rtp, &rtcp));
}

// The softphone: one plain socket each for RTP and RTCP.
class Softphone {
public:
    int rtpPort() const { return rtp_.port(); }
    int rtcpPort() const { return rtcp_.port(); }
    void send(bool rtcp, int toPort, const std::string& bytes) const { (rtcp ? rtcp_ : rtp_).sendTo(toPort, bytes); }
    std::vector<std::string> received(bool rtcp) const { return (rtcp ? rtcp_ : rtp_).receivedBytes(); }

private:
    mediatest::LoopbackPeer rtp_;
    mediatest::LoopbackPeer rtcp_;
};

std::string frameOf(unsigned char channel, const std::string& datagram)
{
    const size_t length = datagram.size() + 1;
    return std::string{static_cast<char>(length >> 8), static_cast<char>(length & 0xff), static_cast<char>(channel)} +
           datagram;
}

class TunneledRtpSessionTest : public ::testing::Test {
protected:
    void create(bool withSockets = true)
    {
        UdpSocket* rtp = nullptr;
        UdpSocket* rtcp = nullptr;
        if (withSockets)
            socketPair(rtp, rtcp);
        rtpSocket = rtp;
        session = new TunneledRtpSession(&registration, "audio", &owner, "call-1", 64, false, rtp, rtcp, tunnels,
                                         "relay.example", "127.0.0.1");
        alive = session->ReserveLegHandler::handle();
    }
    void TearDown() override
    {
        if (!gone())
            delete session;
    }
    bool gone() const { return alive && *alive == nullptr; }
    // Deleted on one of the next passes; a loaded machine may take a while.
    [[nodiscard]] bool goesSoon()
    {
        return testsupport::runUntil(
            reactor, [this] { return gone(); }, 1.0);
    }
    // Reserved and joined; the tunnel is still connecting.
    void joined()
    {
        session->setPeerAddress("127.0.0.1", static_cast<unsigned>(phone.rtpPort()),
                                static_cast<unsigned>(phone.rtcpPort()));
        session->init();
        registration.reserve->reserveLegOk("me.host", "127.0.0.1", 4443, 40000, 7, 99);
        registration.join->joinLegOk();
    }
    void up()
    {
        joined();
        tunnels.report([](MediaTunnelListener& l) { l.connIsUp(); });
    }
    // Frames the fake tunnel took, once `count` have come.
    std::vector<std::string> framesSent(size_t count)
    {
        testsupport::runUntil(reactor, [&] { return tunnels.record.frames.size() >= count; });
        return tunnels.record.frames;
    }
    int rtpPort() { return static_cast<int>(session->getLocalMediaPort()); }

    Reactor reactor;
    HandlerRegistration registration;
    RecordingOwner owner;
    FakeTunnelProvider tunnels;
    Softphone phone;
    TunneledRtpSession* session = nullptr;
    // The session's RTP socket, owned by its relay.
    UdpSocket* rtpSocket = nullptr;
    ResponseHandler::Handle alive;
};

TEST_F(TunneledRtpSessionTest, ReservesATcpLegAndOpensItsTunnelWithTheAnswer)
{
    create();
    joined();
    EXPECT_EQ(registration.requests, (std::vector<std::string>{"reserveLeg bob UP_DOWN_TCP_TCP true true call-1 audio",
                                                               "joinLeg bob alice audio 7 call-1"}));
    EXPECT_EQ(tunnels.created, "audio me.host:4443 leg 7 challenge 99 64 kbps multi off");
    EXPECT_EQ(owner.heard, std::vector<std::string>{"reserved audio"});
    EXPECT_TRUE(session->tunnelStillConnecting());
    EXPECT_TRUE(session->isActive());
    tunnels.report([](MediaTunnelListener& l) { l.connIsUp(); });
    EXPECT_FALSE(session->tunnelStillConnecting());
    EXPECT_TRUE(tunnels.record.started);
    EXPECT_EQ(session->getTransportMethod(), 8);
    EXPECT_EQ(session->getMediaTransportMethod(), "Tunneled");
}

TEST_F(TunneledRtpSessionTest, EachDatagramBecomesOneFrameAndEachFrameOneDatagram)
{
    create();
    up();
    const std::string rtp(172, 'r');
    phone.send(false, rtpPort(), rtp);
    std::vector<std::string> frames = framesSent(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].size(), 175u);
    EXPECT_EQ(frames[0].substr(0, 3), std::string("\x00\xAD\x00", 3));
    phone.send(true, rtpPort() + 1, rtp);
    frames = framesSent(2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].substr(0, 3), std::string("\x00\xAD\x80", 3));

    struct Row {
        const char* what;
        unsigned char channel;
        std::string payload;
        bool toRtcp;
        bool delivered;
    };
    const Row rows[] = {
        {"RTP", 0x00, "rtp-back", false, true},
        {"RTCP", 0x80, "rtcp-back", true, true},
        {"any non-zero channel is RTCP", 0x01, "rtcp-too", true, true},
        {"two bytes are no datagram", 0x00, "ab", false, false},
    };
    for (const Row& row : rows) {
        const auto before = session->counters();
        std::string frame = frameOf(row.channel, row.payload);
        session->receiveFromConn(frame.data(), static_cast<int>(frame.size()));
        std::vector<std::string> got;
        testsupport::runUntil(
            reactor,
            [&] {
                for (std::string& d : phone.received(row.toRtcp))
                    got.push_back(std::move(d));
                return !got.empty();
            },
            row.delivered ? 5.0 : 0.05);
        EXPECT_EQ(got, row.delivered ? std::vector<std::string>{row.payload} : std::vector<std::string>{}) << row.what;
        const auto after = session->counters();
        EXPECT_EQ(after.packetsFromTunnel, before.packetsFromTunnel + 1) << row.what;
        EXPECT_EQ(after.packetsDroppedToUdp, before.packetsDroppedToUdp + (row.delivered ? 0 : 1)) << row.what;
    }
    EXPECT_TRUE(session->hadMediaBothWays());
}

TEST_F(TunneledRtpSessionTest, DatagramsBeforeTheTunnelIsUpAreCountedAndDiscardedWithOneWarning)
{
    testsupport::TraceCapture trace("ALL", "DEBUG");
    create();
    joined();
    for (int i = 0; i < 3; ++i)
        phone.send(false, rtpPort(), std::string(20, 'x'));
    ASSERT_TRUE(testsupport::runUntil(reactor, [&] { return session->counters().packetsFromUdp == 3; }));
    EXPECT_EQ(session->counters().packetsDroppedToTunnel, 3u);
    EXPECT_EQ(session->counters().bytesDroppedToTunnel, 69u);
    EXPECT_EQ(trace.count("it's not open yet!, discarding 23B"), 1);
    EXPECT_TRUE(tunnels.record.frames.empty());
}

TEST_F(TunneledRtpSessionTest, ACongestedTunnelDropsUntilItIsReadyAgain)
{
    testsupport::TraceCapture trace("ALL", "MAIN");
    create();
    up();
    tunnels.report([](MediaTunnelListener& l) { l.connIsCongested(); });
    tunnels.report([](MediaTunnelListener& l) { l.connIsCongested(); });
    phone.send(false, rtpPort(), "lost-1");
    phone.send(false, rtpPort(), "lost-2");
    ASSERT_TRUE(testsupport::runUntil(reactor, [&] { return session->counters().packetsDroppedToTunnel == 2; }));
    EXPECT_EQ(trace.count("congested media tunnel for audio for the 1. time"), 1);
    EXPECT_EQ(trace.count("congested media tunnel for audio for the 2. time"), 0) << "only the first without INFO";
    EXPECT_EQ(trace.count("it's congested!"), 1);
    tunnels.report([](MediaTunnelListener& l) { l.connIsReady(); });
    phone.send(false, rtpPort(), "carried");
    ASSERT_EQ(framesSent(1).size(), 1u);
    EXPECT_EQ(tunnels.record.frames[0].substr(3), "carried");
    EXPECT_EQ(session->counters().congestionCount, 2u);
}

TEST_F(TunneledRtpSessionTest, OnlyTheSoftphoneMayWriteToTheRelays)
{
    create();
    up();
    Softphone stranger;
    stranger.send(false, rtpPort(), "injected");
    phone.send(false, rtpPort(), "genuine");
    ASSERT_EQ(framesSent(1).size(), 1u);
    ASSERT_TRUE(testsupport::runUntil(reactor, [&] { return session->counters().strays == 1; }));
    EXPECT_EQ(tunnels.record.frames, std::vector<std::string>{frameOf(0, "genuine")});
}

TEST_F(TunneledRtpSessionTest, PeerAddressesAndCandidates)
{
    create();
    session->setPeerAddress("10.1.2.3", 5004, 0);
    EXPECT_EQ(session->getPeerAddress(), "10.1.2.3:5004");
    EXPECT_EQ(session->getPeerMediaPort(), 5004u);
    EXPECT_EQ(session->getPeerMediaControlPort(), 5005u);
    const std::vector<AlternateMediaAddress> candidates = session->getAlternates();
    ASSERT_EQ(candidates.size(), 2u);
    for (unsigned component : {1u, 2u}) {
        const AlternateMediaAddress& c = candidates[component - 1];
        EXPECT_EQ(c.component, component);
        EXPECT_EQ(c.foundation, session->foundation());
        EXPECT_EQ(c.port, 443u);
        EXPECT_EQ(c.priority, 5000u);
        EXPECT_EQ(c.type, "tessar");
        EXPECT_EQ(c.transport, "tcp");
    }
    EXPECT_EQ(session->foundation().size(), 4u);
}

TEST_F(TunneledRtpSessionTest, AfterPrepareCloseATunnelLossChangesNothing)
{
    testsupport::TraceCapture trace("ALL", "DEBUG");
    create();
    up();
    session->prepareClose();
    tunnels.report([](MediaTunnelListener& l) { l.connIsDown(ConnectError::TCP_LOST); });
    EXPECT_TRUE(session->isActive());
    EXPECT_EQ(trace.count("Tunnel went down"), 0);
    EXPECT_EQ(owner.heard, std::vector<std::string>{"reserved audio"});
}

TEST_F(TunneledRtpSessionTest, ATunnelLossWhileActiveIsReportedAndReleasesTheLeg)
{
    create();
    up();
    tunnels.report([](MediaTunnelListener& l) { l.connIsDown(ConnectError::TCP_LOST); });
    EXPECT_EQ(owner.heard.back(), "failed ME_TUN_CONN_FAIL");
    EXPECT_EQ(registration.requests.back(), "releaseLeg call-1 7");
    EXPECT_EQ(tunnels.record.released, 1);
    registration.release->releaseLegOk();
    ASSERT_TRUE(goesSoon());
}

TEST_F(TunneledRtpSessionTest, TheDumpSaysAllWhenNothingWasDropped)
{
    create();
    const std::string dump = session->getDump();
    EXPECT_EQ(dump.find("audio: Local Address: RTP= "), 0u) << dump;
    EXPECT_NE(dump.find("from tunnel at 0 kbps, passed on all"), std::string::npos) << dump;
    EXPECT_NE(dump.find("from UDP, 0 kbps, passed on all"), std::string::npos) << dump;
}

// Released while its tunnel still connects (the call prepared the close), the session waits for
// the tunnel's outcome: a late up report closes the tunnel, a loss is the end, and either ends
// the session.
TEST_F(TunneledRtpSessionTest, ASessionReleasedWhileItsTunnelConnectsEndsWithTheTunnelsOutcome)
{
    struct Row {
        const char* outcome;
        std::function<void(MediaTunnelListener&)> report;
        bool stopped;
    };
    const Row rows[] = {
        {"up", [](MediaTunnelListener& l) { l.connIsUp(); }, true},
        {"down", [](MediaTunnelListener& l) { l.connIsDown(ConnectError::TCP_LOST); }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.outcome);
        tunnels.record = {};
        create();
        session->init();
        registration.reserve->reserveLegOk("me.host", "127.0.0.1", 4443, 40000, 7, 99);
        session->prepareClose();
        session->close(CallEndReason::NORMAL); // Joining, tunnel connecting: kept
        registration.join->joinLegOk();
        registration.release->releaseLegOk();
        EXPECT_EQ(session->state(), MediaSessionState::ReleasedWhileConnecting);
        tunnels.report(row.report);
        EXPECT_EQ(tunnels.record.stopped, row.stopped);
        ASSERT_TRUE(goesSoon());
        EXPECT_EQ(tunnels.record.released, 1);
        EXPECT_EQ(tunnels.record.listener, nullptr);
    }
}

// closeMediaTunnel hands the tunnel back: nothing connects any more, so the release's answer
// ends the session at once instead of waiting in ReleasedWhileConnecting for a report that will
// never come.
TEST_F(TunneledRtpSessionTest, ATunnelClosedWhileConnectingDoesNotHoldTheSession)
{
    struct Row {
        const char* what;
        bool joined;
        std::function<void()> end;
    };
    const Row rows[] = {
        {"closed when joined", true, [this] { session->close(CallEndReason::NORMAL); }},
        {"join failed", false, [this] { registration.join->joinLegFailed("no such leg"); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        tunnels.record = {};
        create();
        session->init();
        registration.reserve->reserveLegOk("me.host", "127.0.0.1", 4443, 40000, 7, 99);
        if (row.joined)
            registration.join->joinLegOk();
        ASSERT_TRUE(session->tunnelStillConnecting());
        row.end();
        EXPECT_FALSE(session->tunnelStillConnecting());
        EXPECT_EQ(tunnels.record.released, 1);
        EXPECT_EQ(registration.requests.back(), "releaseLeg call-1 7");
        registration.release->releaseLegOk();
        ASSERT_TRUE(goesSoon());
    }
}

// No tunnel to be had is a failed connect: the call hears of it, the leg goes back once the join
// is answered.
TEST_F(TunneledRtpSessionTest, WithoutATunnelTheSessionFailsAndReleasesItsLeg)
{
    tunnels.refuse = true;
    create();
    joined();
    EXPECT_EQ(owner.heard, (std::vector<std::string>{"reserved audio", "failed ME_TUN_CONN_FAIL"}));
    EXPECT_FALSE(session->tunnelStillConnecting());
    EXPECT_EQ(session->getFailReason(), CallEndReason::ME_TUN_CONN_FAIL);
    EXPECT_EQ(registration.requests.back(), "releaseLeg call-1 7");
    registration.release->releaseLegOk();
    ASSERT_TRUE(goesSoon());
}

TEST_F(TunneledRtpSessionTest, ASessionThatGoesFirstWithdrawsFromItsTunnelAndReleasesIt)
{
    create();
    joined();
    delete session;
    EXPECT_EQ(tunnels.record.released, 1);
    EXPECT_EQ(tunnels.record.listener, nullptr);
    tunnels.report([](MediaTunnelListener& l) { l.connIsUp(); }); // reaches nobody
    std::string frame = frameOf(0, "late");
    tunnels.report([&](MediaTunnelListener& l) { l.receiveFromConn(frame.data(), static_cast<int>(frame.size())); });
    EXPECT_TRUE(gone());
}

TEST_F(TunneledRtpSessionTest, WithoutTwoSocketsNothingReachesAMissingRelay)
{
    create(false);
    EXPECT_FALSE(session->hasRelays());
    EXPECT_EQ(session->getLocalMediaAddress(), "");
    EXPECT_EQ(session->getLocalMediaPort(), 0u);
    EXPECT_EQ(session->getPeerAddress(), "");
    EXPECT_EQ(session->getPeerMediaPort(), 0u);
    EXPECT_EQ(session->getPeerMediaControlPort(), 0u);
    EXPECT_FALSE(session->hadMediaBothWays());
    session->setPeerAddress("127.0.0.1", 5004, 5005);
    std::string frame = frameOf(0, "no relay");
    session->receiveFromConn(frame.data(), static_cast<int>(frame.size()));
    EXPECT_EQ(session->counters().packetsDroppedToUdp, 1u);
    session->closeMediaTunnel();
    (void)session->getDump();
}

// Its init fails and the session ends itself. The call hears of it on the next pass, never inside
// init (the call does not hold the session yet), whether it closes the session inside the report
// or forgets it; a session the call closes before that pass reports nothing.
TEST_F(TunneledRtpSessionTest, WithoutTwoSocketsInitFailsOnTheNextPassAndTheSessionEndsItself)
{
    enum class Call { Forgets, ClosesInReport, ClosesFirst };
    for (Call call : {Call::Forgets, Call::ClosesInReport, Call::ClosesFirst}) {
        SCOPED_TRACE(static_cast<int>(call));
        owner.heard.clear();
        create(false);
        owner.then = [&] {
            if (call == Call::ClosesInReport)
                session->close(CallEndReason::NORMAL);
        };
        session->init();
        EXPECT_TRUE(owner.heard.empty()) << "reported inside init";
        EXPECT_EQ(session->getFailReason(), CallEndReason::SOCKET_FAILURE);
        if (call == Call::ClosesFirst)
            session->close(CallEndReason::NORMAL);
        else
            EXPECT_TRUE(testsupport::runUntil(
                reactor, [&] { return !owner.heard.empty(); }, 1.0));
        const std::vector<std::string> expected =
            call == Call::ClosesFirst ? std::vector<std::string>{} : std::vector<std::string>{"failed SOCKET_FAILURE"};
        ASSERT_TRUE(goesSoon());
        owner.then = nullptr;
        EXPECT_EQ(owner.heard, expected);
        EXPECT_TRUE(registration.requests.empty());
    }
}

// The system closes a relay socket that fails and reports only the error: the loss is the
// call's MEDIA_CLOSED and the leg goes back.
TEST_F(TunneledRtpSessionTest, ARelaySocketLostToASystemErrorEndsTheSession)
{
    create();
    up();
    mediatest::failSocket(rtpSocket);
    EXPECT_EQ(owner.heard, (std::vector<std::string>{"reserved audio", "failed MEDIA_CLOSED"}));
    EXPECT_EQ(registration.requests.back(), "releaseLeg call-1 7");
    EXPECT_EQ(tunnels.record.released, 1);
    registration.release->releaseLegOk();
    ASSERT_TRUE(goesSoon());
}

// Frames too short for a datagram, down to none at all, are dropped and counted; each of the
// media engine's repeats is counted, only the first logged.
TEST_F(TunneledRtpSessionTest, ShortFramesAreDroppedAndLoggedOnce)
{
    testsupport::TraceCapture trace("ALL", "WARNING");
    create();
    up();
    const std::string ok = frameOf(0, "abc");
    for (int length : {0, 2, 3, 5}) {
        SCOPED_TRACE(length);
        const auto before = session->counters();
        // Exactly `length` bytes, so that a read past them is caught.
        auto frame = std::make_unique<char[]>(static_cast<size_t>(length));
        std::copy_n(ok.data(), std::min<size_t>(ok.size(), static_cast<size_t>(length)), frame.get());
        session->receiveFromConn(frame.get(), length);
        const auto after = session->counters();
        EXPECT_EQ(after.packetsFromTunnel, before.packetsFromTunnel + 1);
        EXPECT_EQ(after.packetsDroppedToUdp, before.packetsDroppedToUdp + 1);
    }
    EXPECT_EQ(trace.count("Bad buffer (len "), 1);
}

// What the media engine can repeat per frame is logged once and counted: payloads too short
// for a datagram, and frames that find the relay's socket closed.
TEST_F(TunneledRtpSessionTest, ARelayLogsRepeatedDropsOnceAndCountsThem)
{
    testsupport::TraceCapture trace("ALL", "WARNING");
    create();
    UdpSocket* rtp = nullptr;
    UdpSocket* rtcp = nullptr;
    socketPair(rtp, rtcp);
    delete rtcp;
    UdpTunnelRelay relay(session, "audio", rtp, false, "127.0.0.1");
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(relay.send("ab", 2));
    relay.close();
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(relay.send("rtp-late", 8));
    EXPECT_EQ(relay.shortPayloads(), 3u);
    EXPECT_EQ(relay.closedDrops(), 3u);
    EXPECT_EQ(trace.count("audio RTP: Bad buffer (len 2 from tunnel: ab"), 1);
    EXPECT_EQ(trace.count("audio RTP: Socket's been closed, dropping packet"), 1);
}

// A tunnelled socket still waiting for the server is ended, not deleted, whether the session
// goes with it or turns down a lone socket at once.
TEST_F(TunneledRtpSessionTest, TunnelledSocketsEndThemselvesWhenTheSessionLetsThemGo)
{
    for (bool pair : {true, false}) {
        SCOPED_TRACE(pair ? "a pair, with the session" : "a lone socket, at construction");
        mediatest::OwedTunnelledSockets sockets;
        UdpSocket* rtp = sockets.make();
        const ResponseHandler::Handle socketAlive = sockets.open(rtp);
        ASSERT_TRUE(socketAlive);
        session = new TunneledRtpSession(&registration, "audio", &owner, "call-1", 64, false, rtp,
                                         pair ? sockets.make() : nullptr, tunnels, "relay.example", "127.0.0.1");
        delete session;
        session = nullptr;
        ASSERT_NE(*socketAlive, nullptr) << "deleted while the server still owes it an answer";
        EXPECT_EQ(sockets.answerForTheServer(), "releaseLeg call-1 9");
        ASSERT_TRUE(testsupport::runUntil(
            reactor, [&] { return *socketAlive == nullptr; }, 1.0));
    }
}

// The datagrams one read of a relay's socket brings go into the tunnel together, each framed in
// place (the largest the relay takes too, whose neighbours' headers must not cut into it), in
// the order they came; a stranger's datagram among them is left out and counted.
TEST_F(TunneledRtpSessionTest, DatagramsOfOneReadGoIntoTheTunnelTogetherInOrder)
{
    create();
    up();
    Softphone stranger;
    const int largest = UdpTunnelRelay::BUFFER_SIZE - UdpTunnelRelay::HEADER_BYTES;
    const std::vector<std::string> datagrams = {std::string(largest, 'a'), "b", std::string(largest, 'c'),
                                                std::string(172, 'd'), std::string(largest, 'e')};
    for (size_t i = 0; i < datagrams.size(); ++i) {
        phone.send(false, rtpPort(), datagrams[i]);
        if (i == 1)
            stranger.send(false, rtpPort(), "injected");
    }
    ASSERT_TRUE(testsupport::runUntil(reactor, [&] {
        return tunnels.record.frames.size() == datagrams.size() && session->counters().strays == 1;
    }));
    std::vector<std::string> expected;
    for (const std::string& datagram : datagrams)
        expected.push_back(frameOf(0, datagram));
    EXPECT_TRUE(tunnels.record.frames == expected) << "frames cut, mixed up or out of order";
    int batched = 0;
    for (int count : tunnels.record.batches)
        batched += count;
    EXPECT_EQ(batched, static_cast<int>(datagrams.size())) << "every datagram reaches the tunnel in a read's batch";
    EXPECT_EQ(session->counters().packetsFromUdp, datagrams.size());
    EXPECT_EQ(session->counters().packetsDroppedToTunnel, 0u);
}

// A flooded relay socket is read for a bounded number of batches a reactor pass and the other
// relay is served in the same pass; the flood's rest follows on later passes.
TEST_F(TunneledRtpSessionTest, AFloodedRelayLeavesTheOtherServedAndIsReadOnOnLaterPasses)
{
    create();
    up();
    const size_t flood = 140; // more than one pass reads (16 reads of 8)
    phone.send(true, rtpPort() + 1, "rtcp");
    for (size_t i = 0; i < flood; ++i)
        phone.send(false, rtpPort(), "rtp-" + std::to_string(i));
    std::vector<size_t> rtpPerPass;
    size_t rtpWhenRtcpCame = flood + 1;
    for (int pass = 0; pass < 1000 && tunnels.record.frames.size() < flood + 1; ++pass) {
        const size_t before = tunnels.record.frames.size();
        TimeValue wait(0, 100000);
        reactor.handle_events(&wait);
        size_t rtp = 0;
        for (size_t i = before; i < tunnels.record.frames.size(); ++i) {
            if (tunnels.record.frames[i][2] != 0)
                rtpWhenRtcpCame = std::count_if(tunnels.record.frames.begin(), tunnels.record.frames.end(),
                                                [](const std::string& f) { return f[2] == 0; });
            else
                ++rtp;
        }
        if (rtp > 0)
            rtpPerPass.push_back(rtp);
    }
    ASSERT_EQ(tunnels.record.frames.size(), flood + 1);
    for (size_t rtp : rtpPerPass)
        EXPECT_LE(rtp, 128u) << "one pass read the flood without a bound";
    EXPECT_LT(rtpWhenRtcpCame, flood) << "the RTCP relay waited for the whole flood";
    size_t n = 0;
    for (const std::string& frame : tunnels.record.frames) {
        if (frame[2] == 0) {
            EXPECT_EQ(frame, frameOf(0, "rtp-" + std::to_string(n++)));
        }
    }
}

// While the softphone's address is unknown the first sender is taken, and only it.
TEST_F(TunneledRtpSessionTest, WithoutThePeerAddressTheFirstSenderIsTaken)
{
    create();
    session->init();
    registration.reserve->reserveLegOk("me.host", "127.0.0.1", 4443, 40000, 7, 99);
    registration.join->joinLegOk();
    tunnels.report([](MediaTunnelListener& l) { l.connIsUp(); });
    Softphone stranger;
    phone.send(false, rtpPort(), "first");
    ASSERT_EQ(framesSent(1).size(), 1u);
    stranger.send(false, rtpPort(), "injected");
    phone.send(false, rtpPort(), "second");
    ASSERT_EQ(framesSent(2).size(), 2u);
    ASSERT_TRUE(testsupport::runUntil(reactor, [&] { return session->counters().strays == 1; }));
    EXPECT_EQ(tunnels.record.frames, (std::vector<std::string>{frameOf(0, "first"), frameOf(0, "second")}));
}

// A softphone on this host advertising another of its addresses (a VPN's, say) sends from the
// one the kernel picks, loopback here: between addresses of this host only the port counts.
TEST_F(TunneledRtpSessionTest, ASoftphoneOnThisHostIsKnownByItsPort)
{
    struct Row {
        std::string sdpAddress;
        int portShift;
        bool taken;
    };
    std::vector<Row> rows = {{"127.0.0.2", 0, true}, {"127.0.0.2", 2, false}, {"192.0.2.1", 0, false}};
    const std::string hostAddress = NetUtil::getLocalAddress().get_host_addr();
    if (hostAddress != "0.0.0.0")
        rows.push_back({hostAddress, 0, true});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sdpAddress + " port +" + std::to_string(row.portShift));
        tunnels.record = {};
        create();
        session->setPeerAddress(row.sdpAddress, static_cast<unsigned>(phone.rtpPort() + row.portShift), 0);
        session->init();
        registration.reserve->reserveLegOk("me.host", "127.0.0.1", 4443, 40000, 7, 99);
        registration.join->joinLegOk();
        tunnels.report([](MediaTunnelListener& l) { l.connIsUp(); });
        phone.send(false, rtpPort(), "rtp");
        ASSERT_TRUE(testsupport::runUntil(
            reactor, [&] { return tunnels.record.frames.size() + session->counters().strays == 1; }));
        EXPECT_EQ(tunnels.record.frames.size(), row.taken ? 1u : 0u);
        delete session;
    }
    session = nullptr;
    alive.reset();
}

} // namespace
