// The STUN session and its senders on loopback, with a STUN server the test plays and a clock
// the test steps: which datagrams are STUN, the binding refresh and its floor, two sessions
// relaying to each other and answering each other's checks, and the failures.

#include "media/StunnedRtpSession.h"
#include "media/RefreshBindingTask.h"
#include "media/StunMediaHarness.h"
#include "media/StunSender.h"
#include "media/UdpSender.h"
#include "sdk/core/CallEndReason.h"
#include "stun/BindingPeer.h"
#include "stun/StunBytes.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using mediatest::LoopbackPeer;
using mediatest::RecordingOwner;
using mediatest::SessionPtr;
using mediatest::StunSoftphone;
using stuntest::BindingPeer;

class StunnedRtpSessionTest : public ::testing::Test, public mediatest::StunMediaHarness {
protected:
    SessionPtr<StunnedRtpSession> make(RecordingOwner& owner, const std::string& name = "audio")
    {
        return SessionPtr<StunnedRtpSession>(
            new mediatest::Watched<StunnedRtpSession>(deletions, name, &owner, "call-1", nullptr, nullptr, settings));
    }

    // Gathered from the server, reserved, talking to the softphone.
    SessionPtr<StunnedRtpSession> reserved(RecordingOwner& owner, const StunSoftphone& phone, const std::string& name)
    {
        SessionPtr<StunnedRtpSession> session = make(owner, name);
        session->init();
        EXPECT_TRUE(pump([&] { return !owner.heard.empty(); }));
        EXPECT_EQ(owner.heard, std::vector<std::string>{"reserved " + name});
        session->setPeerAddress("127.0.0.1", static_cast<unsigned>(phone.rtpPort()),
                                static_cast<unsigned>(phone.rtcpPort()));
        return session;
    }

    // What a peer's checks must carry to be answered by this session's RTP agent.
    static std::string checkUser(StunnedRtpSession& to, StunnedRtpSession& from)
    {
        return to.getStunRtpDetector()->localUser() + ":" + from.getStunRtpDetector()->localUser();
    }
};

TEST_F(StunnedRtpSessionTest, OnlyStunShapedDatagramsGoToTheAgent)
{
    const std::string request = stuntest::message(ourstun::BindRequestMsg, stuntest::attr(ourstun::USERNAME, "ab:cd"));
    struct Row {
        const char* name;
        std::string bytes;
        bool stun;
    };
    const Row rows[] = {
        {"a Binding Request", request, true},
        {"RTP (version 2 sets the top bit)", std::string("\x80") + request.substr(1), false},
        {"first byte 64", std::string("\x40") + request.substr(1), false},
        {"8 bytes", request.substr(0, 8), false},
        {"shorter than a header", request.substr(0, 23), false},
        {"no magic cookie", request.substr(0, 4) + "XXXX" + request.substr(8), false},
        {"nothing", "", false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(StunSender::isStun(row.bytes.data(), static_cast<int>(row.bytes.size())), row.stun) << row.name;
}

TEST_F(StunnedRtpSessionTest, RefreshPeriodHasAOneSecondFloor)
{
    RecordingOwner owner;
    struct Row {
        unsigned seconds;
        int periodMs;
        bool logged;
    };
    for (const Row& row : {Row{0, 1000, true}, Row{1, 1000, false}, Row{15, 15000, false}}) {
        testsupport::TraceCapture trace("ALL", "DEBUG");
        settings.refreshBindingSeconds = row.seconds;
        EXPECT_EQ(make(owner)->refreshPeriodMs(), row.periodMs) << row.seconds;
        EXPECT_EQ(trace.contains("refreshBindingInterval 0 is taken as 1 s"), row.logged) << row.seconds;
    }
}

// The refresh repeats the probe recorded for the remote address, once per period, starting only
// once such a probe exists; moving to another address ends it.
TEST_F(StunnedRtpSessionTest, RefreshRepeatsTheRecordedProbeEachPeriod)
{
    BindingPeer remote(BindingPeer::openInternet);
    BindingPeer other(BindingPeer::openInternet);
    settings.refreshBindingSeconds = 0; // the floor: 1 s
    RecordingOwner owner;
    SessionPtr<StunnedRtpSession> session = make(owner);
    session->disableGathering();
    session->init();
    ASSERT_EQ(owner.heard, std::vector<std::string>{"reserved audio"});
    StunSender& sender = *session->publicRtpSender();
    const InetAddr to = loopback(static_cast<unsigned>(remote.port()));

    sender.startRefreshTask(to);
    EXPECT_FALSE(sender.refreshRunning());
    sender.addProbedAddressData("u:v", "pw", loopback(static_cast<unsigned>(other.port())), 1);
    EXPECT_FALSE(sender.refreshRunning());
    sender.addProbedAddressData("u:v", "pw", to, 1234);
    ASSERT_TRUE(sender.refreshRunning());

    clock.advanceTo(999);
    testsupport::runFor(reactor, 0.05);
    EXPECT_EQ(remote.transactionCount(), 0u);
    for (std::size_t refreshes = 1; refreshes <= 2; ++refreshes) {
        clock.advanceTo(1000 * static_cast<long>(refreshes));
        ASSERT_TRUE(testsupport::runUntil(reactor, [&] { return remote.transactionCount() == refreshes; }));
    }
    EXPECT_EQ(remote.requests().front().userName, "u:v");

    // Even towards an address no probe has gone to yet.
    sender.startRefreshTask(loopback(9));
    EXPECT_FALSE(sender.refreshRunning());
    clock.advanceTo(5000);
    testsupport::runFor(reactor, 0.05);
    EXPECT_EQ(remote.transactionCount(), 2u);
    EXPECT_EQ(other.transactionCount(), 0u);
}

TEST_F(StunnedRtpSessionTest, WithoutGatheringOnlyHostCandidatesAndReservedAtOnce)
{
    RecordingOwner owner;
    SessionPtr<StunnedRtpSession> session = make(owner);
    session->disableGathering();
    session->init();
    EXPECT_EQ(owner.heard, std::vector<std::string>{"reserved audio"});
    const std::vector<AlternateMediaAddress> candidates = session->getAlternates();
    ASSERT_EQ(candidates.size(), 2u);
    const StunSender* publicSide[] = {session->publicRtpSender(), session->publicRtcpSender()};
    for (unsigned i = 0; i < 2; ++i) {
        EXPECT_EQ(candidates[i].type, "host");
        EXPECT_EQ(candidates[i].component, i + 1);
        EXPECT_EQ(candidates[i].port, publicSide[i]->getLocalPort());
    }
}

// Sockets bound to every address are reported at an address that reaches them, never 0.0.0.0
// (which a softphone reads as no media, and no peer can check): towards the softphone the one it
// is offered, towards the far end the host's own, loopback on a host without another.
TEST_F(StunnedRtpSessionTest, WildcardSocketsAreOfferedAnAddressThatReachesThem)
{
    struct Row {
        const char* name;
        std::string softphoneAddress;
        std::string hostAddress;
        std::string towardsSoftphone;
        std::string towardsPeer;
    };
    const Row rows[] = {
        {"a host with loopback only", "", "0.0.0.0", "127.0.0.1", "127.0.0.1"},
        {"a softphone on this host", "127.0.0.1", "192.0.2.5", "127.0.0.1", "192.0.2.5"},
        {"a softphone on the LAN", "", "192.0.2.5", "192.0.2.5", "192.0.2.5"},
        {"an unspecified offer", "0.0.0.0", "0.0.0.0", "127.0.0.1", "127.0.0.1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        settings.softphoneAddress = row.softphoneAddress;
        settings.hostAddress = row.hostAddress;
        RecordingOwner owner;
        SessionPtr<StunnedRtpSession> session = make(owner);
        session->disableGathering();
        session->init();
        ASSERT_EQ(owner.heard, std::vector<std::string>{"reserved audio"});
        ASSERT_EQ(session->publicRtpSender()->socket()->getLocalAddr().haddr(), 0u) << "bound to every address";
        EXPECT_EQ(session->getLocalMediaAddress(), row.towardsSoftphone);
        EXPECT_EQ(session->localRtcpSender()->getLocalAddress(), row.towardsSoftphone);
        const std::vector<AlternateMediaAddress> candidates = session->getAlternates();
        ASSERT_EQ(candidates.size(), 2u);
        for (const AlternateMediaAddress& candidate : candidates)
            EXPECT_EQ(candidate.address, row.towardsPeer);
    }
}

TEST_F(StunnedRtpSessionTest, AddressesTakeTheirPortFromTheTextAndRtcpFollowsRtp)
{
    RecordingOwner owner;
    SessionPtr<StunnedRtpSession> session = make(owner);
    session->disableGathering();
    session->init();
    struct Row {
        const char* address;
        unsigned rtp;
        unsigned rtcp;
        unsigned wantRtp;
        unsigned wantRtcp;
    };
    const Row rows[] = {
        {"10.0.0.1", 5000, 5003, 5000, 5003},
        {"10.0.0.1", 5000, 0, 5000, 5001},
        {"10.0.0.1", 65535, 0, 65535, 0},
        {"10.0.0.1:7000", 5000, 0, 7000, 7000},
    };
    for (const Row& row : rows) {
        session->setPeerAddress(row.address, row.rtp, row.rtcp);
        session->setRemoteAddress(row.address, row.rtp, row.rtcp);
        EXPECT_EQ(session->getPeerAddress(), "10.0.0.1") << row.address;
        EXPECT_EQ(session->getPeerMediaPort(), row.wantRtp) << row.address << " " << row.rtp;
        EXPECT_EQ(session->getPeerMediaControlPort(), row.wantRtcp) << row.address << " " << row.rtp;
        EXPECT_EQ(session->getRemoteMediaPort(), row.wantRtp) << row.address << " " << row.rtp;
        EXPECT_EQ(session->getRemoteMediaControlPort(), row.wantRtcp) << row.address << " " << row.rtp;
    }
}

// Two calls' sessions on loopback: each gathered its public pair from the test's server, each
// forwards its softphone's media to the other's public sockets, and each answers the other's
// connectivity check; the first RTP datagram carries the marker bit, strangers are dropped.
TEST_F(StunnedRtpSessionTest, TwoSessionsRelayAndAnswerEachOther)
{
    BindingPeer server(BindingPeer::openInternet);
    settings.activeStunServer = loopback(static_cast<unsigned>(server.port()));
    StunSoftphone phoneA;
    StunSoftphone phoneB;
    RecordingOwner ownerA;
    RecordingOwner ownerB;
    SessionPtr<StunnedRtpSession> a = reserved(ownerA, phoneA, "a");
    SessionPtr<StunnedRtpSession> b = reserved(ownerB, phoneB, "b");
    EXPECT_EQ(server.transactionCount(), 4u);
    for (auto* pair : {&a, &b}) {
        StunnedRtpSession& from = **pair;
        StunnedRtpSession& to = pair == &a ? *b : *a;
        to.setRemoteAddress(from.getPublicMediaAddress(), from.getPublicMediaPort(), from.getPublicMediaControlPort());
    }
    EXPECT_TRUE(a->isActive());
    EXPECT_EQ(a->getPublicMediaAddress(), "127.0.0.1");

    phoneA.rtp.sendTo(static_cast<int>(a->getLocalMediaPort()), std::string("\x80\x00one", 5));
    phoneA.rtp.sendTo(static_cast<int>(a->getLocalMediaPort()), std::string("\x80\x00two", 5));
    phoneA.rtcp.sendTo(static_cast<int>(a->localRtcpSender()->getLocalPort()), std::string("\x81\xc8rtcp-a", 8));
    phoneB.rtp.sendTo(static_cast<int>(b->getLocalMediaPort()), std::string("\x80\x00"
                                                                            "back",
                                                                            6));
    phoneB.rtcp.sendTo(static_cast<int>(b->localRtcpSender()->getLocalPort()), std::string("\x81\xc8rtcp-b", 8));
    std::vector<std::string> rtpAtB, rtcpAtB, rtpAtA, rtcpAtA;
    ASSERT_TRUE(pump([&] {
        for (auto [peer, into] : {std::pair{&phoneB.rtp, &rtpAtB}, std::pair{&phoneB.rtcp, &rtcpAtB},
                                  std::pair{&phoneA.rtp, &rtpAtA}, std::pair{&phoneA.rtcp, &rtcpAtA}})
            for (std::string& bytes : peer->receivedBytes())
                into->push_back(std::move(bytes));
        return rtpAtB.size() == 2 && rtcpAtB.size() == 1 && rtpAtA.size() == 1 && rtcpAtA.size() == 1;
    }));
    EXPECT_EQ(rtpAtB, (std::vector<std::string>{std::string("\x80\x80one", 5), std::string("\x80\x00two", 5)}));
    EXPECT_EQ(rtcpAtB, std::vector<std::string>{std::string("\x81\xc8rtcp-a", 8)});
    EXPECT_EQ(rtpAtA, std::vector<std::string>{std::string("\x80\x80"
                                                           "back",
                                                           6)});
    EXPECT_EQ(rtcpAtA, std::vector<std::string>{std::string("\x81\xc8rtcp-b", 8)});

    // Each one's check towards the other's public RTP socket, as the ICE session sends it; it
    // also starts the refresh that the remote address asked for.
    EXPECT_FALSE(a->publicRtpSender()->refreshRunning());
    for (auto* pair : {&a, &b}) {
        StunnedRtpSession& from = **pair;
        StunnedRtpSession& to = pair == &a ? *b : *a;
        stuntest::ProbeRecorder check;
        (void)from.publicRtpSender()->probe(&check, checkUser(to, from), to.getStunPassword(),
                                            loopback(to.getPublicMediaPort()), 1000, false);
        EXPECT_TRUE(from.publicRtpSender()->refreshRunning());
        ASSERT_TRUE(pump([&] { return check.calls > 0; }));
        EXPECT_TRUE(check.succeeded) << check.failure << " " << check.text;
        EXPECT_EQ(check.mapped, loopback(from.getPublicMediaPort()));
    }

    LoopbackPeer stranger;
    stranger.sendTo(static_cast<int>(b->getPublicMediaPort()), std::string("\x80\x00intruder", 10));
    ASSERT_TRUE(pump([&] { return b->publicRtpSender()->dropped() == 1; }));
    EXPECT_TRUE(phoneB.rtp.receivedBytes().empty());
    EXPECT_EQ(b->publicRtpSender()->packets(), 2u); // A's two
    close(a);
    close(b);
}

TEST_F(StunnedRtpSessionTest, AnUnansweredGatheringFailsBothSenders)
{
    BindingPeer server(BindingPeer::silent);
    settings.activeStunServer = loopback(static_cast<unsigned>(server.port()));
    RecordingOwner owner;
    SessionPtr<StunnedRtpSession> session = make(owner);
    session->init();
    clock.advanceTo(20000);
    EXPECT_EQ(owner.heard, (std::vector<std::string>{"failed EXTERNAL_TIMEOUT", "failed EXTERNAL_TIMEOUT"}));
    EXPECT_EQ(session->getFailReason(), nullptr);
    EXPECT_TRUE(session->isRejected());
    EXPECT_FALSE(session->isReserved());
    // Nobody closes a failed session: its sockets, refresh and checks go with it all the same.
    EXPECT_TRUE(endsItself(session));
    EXPECT_EQ(owner.heard.size(), 2u);
}

// No sockets to be had: the failure is reported once, and every later operation answers as a
// failure without touching senders that do not exist; addresses are kept.
TEST_F(StunnedRtpSessionTest, OperationsAfterAFailedInitAnswerAsFailures)
{
    settings.ports = nullptr;
    RecordingOwner owner;
    SessionPtr<StunnedRtpSession> session = make(owner);
    EXPECT_EQ(session->getDump(), "audio has no dump today");
    session->init();
    ASSERT_EQ(owner.heard, std::vector<std::string>{"failed SOCKET_FAILURE"});
    EXPECT_EQ(session->getFailReason(), CallEndReason::SOCKET_FAILURE);

    testsupport::TraceCapture trace("ALL", "DEBUG");
    session->init();
    EXPECT_TRUE(trace.contains("init cant be called more than once"));
    session->setPeerAddress("10.0.0.1", 5000, 0);
    session->setRemoteAddress("10.0.0.2", 6000, 0);
    session->prepareClose();
    EXPECT_EQ(owner.heard.size(), 1u);
    EXPECT_EQ(session->getPeerAddress(), "");
    EXPECT_EQ(session->getPeerMediaPort(), 0u);
    EXPECT_EQ(session->getLocalMediaPort(), 0u);
    EXPECT_EQ(session->getPublicMediaAddress(), "");
    EXPECT_EQ(session->getRemoteMediaAddr(), InetAddr());
    EXPECT_TRUE(session->getAlternates().empty());
    EXPECT_FALSE(session->isActive());
    EXPECT_EQ(session->getDump(), "audio has no dump today");
    EXPECT_TRUE(endsItself(session));
}

// Socket trouble ends the session's media unless the owner announced the close; a gathering
// result after the public address is known changes nothing.
TEST_F(StunnedRtpSessionTest, SocketTroubleIsReportedUnlessClosing)
{
    RecordingOwner owner;
    SessionPtr<StunnedRtpSession> session = make(owner);
    session->disableGathering();
    session->init();
    session->udpError(session->localRtpSender(), "refused");
    session->udpClosed(session->publicRtcpSender(), "gone");
    EXPECT_EQ(owner.heard,
              (std::vector<std::string>{"reserved audio", "failed SOCKET_FAILURE", "failed SOCKET_FAILURE"}));
    EXPECT_EQ(session->getFailReason(), CallEndReason::SOCKET_FAILURE);

    StunSender& sender = *session->publicRtpSender();
    sender.probeSucceeded("none", InetAddr(4000, 0x0a000001u));
    sender.probeSucceeded("none", InetAddr(5000, 0x0a000002u));
    sender.probeFailed(STUN_NO_ANSWER, "late");
    EXPECT_EQ(sender.getPublicAddress(), "10.0.0.1");
    EXPECT_EQ(owner.heard.size(), 3u);

    session->prepareClose();
    session->udpError(session->localRtcpSender(), "refused");
    EXPECT_EQ(owner.heard.size(), 3u);
    EXPECT_TRUE(endsItself(session));
}

// A check still running when the owner closes ends silently: its listener (the ICE session's
// check list) may be gone by the pass that deletes the session.
TEST_F(StunnedRtpSessionTest, ChecksStillRunningAtCloseReachNobody)
{
    RecordingOwner owner;
    LoopbackPeer silent;
    SessionPtr<StunnedRtpSession> session = make(owner);
    session->disableGathering();
    session->init();
    stuntest::ProbeRecorder check;
    ASSERT_NE(session->publicRtpSender()->probe(&check, "them:us", "pw", silent.address(), 1000, false), nullptr);
    close(session);
    clock.advanceTo(clock.now() + 20000);
    EXPECT_EQ(check.calls, 0);
}

// A softphone bound to 0.0.0.0 sends from whichever of this host's addresses the kernel picks,
// not necessarily the one its SDP names: the port decides then. Anyone else is dropped.
TEST_F(StunnedRtpSessionTest, SoftphoneSendingFromAnotherHostAddressIsRelayed)
{
    settings.forceRtpMarkerBit = false;
    StunSoftphone phone;
    LoopbackPeer remote;
    LoopbackPeer stranger;
    RecordingOwner owner;
    SessionPtr<StunnedRtpSession> session = make(owner);
    session->disableGathering();
    session->init();
    session->setPeerAddress("127.0.0.2", static_cast<unsigned>(phone.rtpPort()), 0);
    session->setRemoteAddress("127.0.0.1", static_cast<unsigned>(remote.port()), 0);
    const int localPort = static_cast<int>(session->getLocalMediaPort());
    stranger.sendTo(localPort, std::string("\x80\x00intruder", 10));
    phone.rtp.sendTo(localPort, std::string("\x80\x00rtp", 5));
    std::vector<std::string> got;
    ASSERT_TRUE(pump([&] {
        for (std::string& bytes : remote.receivedBytes())
            got.push_back(std::move(bytes));
        return !got.empty() && session->localRtpSender()->dropped() == 1;
    }));
    EXPECT_EQ(got, std::vector<std::string>{std::string("\x80\x00rtp", 5)});
    close(session);
}

// Only the softphone's first RTP datagram is marked, and only when the setting says so; a first
// datagram too short to hold the bit goes unchanged and uses the one chance up.
TEST_F(StunnedRtpSessionTest, MarkerBitOnTheFirstRtpDatagramOnly)
{
    struct Row {
        bool force;
        std::string first;
        std::string firstOut;
    };
    const std::string rtp("\x80\x00rtp", 5);
    const std::string marked("\x80\x80rtp", 5);
    for (const Row& row : {Row{true, rtp, marked}, Row{false, rtp, rtp}, Row{true, "x", "x"}}) {
        settings.forceRtpMarkerBit = row.force;
        StunSoftphone phone;
        LoopbackPeer remote;
        RecordingOwner owner;
        SessionPtr<StunnedRtpSession> session = make(owner);
        session->disableGathering();
        session->init();
        session->setPeerAddress("127.0.0.1", static_cast<unsigned>(phone.rtpPort()), 0);
        session->setRemoteAddress("127.0.0.1", static_cast<unsigned>(remote.port()), 0);
        phone.rtp.sendTo(static_cast<int>(session->getLocalMediaPort()), row.first);
        ASSERT_TRUE(pump([&] { return session->localRtpSender()->packets() == 1; }));
        phone.rtp.sendTo(static_cast<int>(session->getLocalMediaPort()), rtp);
        std::vector<std::string> got;
        ASSERT_TRUE(pump([&] {
            for (std::string& bytes : remote.receivedBytes())
                got.push_back(std::move(bytes));
            return got.size() == 2;
        }));
        EXPECT_EQ(got, (std::vector<std::string>{row.firstOut, rtp})) << row.force << " " << row.first.size();
    }
}

} // namespace
