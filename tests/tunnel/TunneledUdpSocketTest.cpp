// The tunnelled and relayed UDP sockets against a recording registration and a fake media
// tunnel: the state table, the frame and trailer forms, and the relayed socket's real sockets
// on loopback.

#include "tunnel/TunneledUdpSocket.h"

#include "support/LoopbackSocket.h"
#include "support/ReactorLoop.h"
#include "support/TraceCapture.h"
#include "tunnel/RelayedUdpSocket.h"
#include "tunnel/TunnelEngine.h"
#include "tunnel/TunneledControlUdpSocket.h"
#include "tunnel/UdpSocketFakes.h"
#include "util/Reactor.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace udpsocktest;

// The leg number that reserved() hands out, so it is the 7 in the expected join and release
// requests.
const int SOCKET_LEG_ID = 7;
// Size of the frame buffer given to each socket. A frame has 3 bytes in front of the datagram, so
// the largest datagram that fits is 3997 bytes.
const int FRAME_BUFFER = 4000;

// The socket with the fake tunnel in place and a flag that tells when it has freed itself.
class TestTunneledSocket : public TunneledUdpSocket {
public:
    TestTunneledSocket(TunneledUdpSocketListener* listener, FakeRegistration* registration, UdpListener* rtp,
                       TunnelLog& log, bool& gone)
        : TunneledUdpSocket(listener, registration, "bob", "alice", "audio", "call1", rtp, FRAME_BUFFER),
          log_(log),
          gone_(gone)
    {
        // The flag belongs to the fixture and outlives the socket, so a test can still ask it
        // after the socket has freed itself. Each new socket resets it.
        gone_ = false;
    }
    FakeMediaTunnel* tunnel = nullptr;

protected:
    // Protected, so a test cannot delete the socket by mistake: it has to be driven to the point
    // where it frees itself.
    ~TestTunneledSocket() override { gone_ = true; }
    // Replaces the real connection with a FakeMediaTunnel and writes the arguments down as one
    // line of text, which LegRequestsCarryTheSocketsCallAndTheReservationsLeg compares. The caller
    // gets the raw pointer and gives it back through closeMediaTunnel().
    MediaTunnel* openMediaTunnel(const std::string& name, const std::string& host, int port, int legId, int challenge,
                                 int bitRate, bool multi) override
    {
        ++log_.created;
        log_.lastCreate = name + " " + host + ":" + std::to_string(port) + " leg " + std::to_string(legId) + " " +
                          std::to_string(challenge) + " " + std::to_string(bitRate) + " " +
                          (multi ? "multi" : "single");
        tunnel = new FakeMediaTunnel(log_);
        return tunnel;
    }
    // Counts the hand-back and frees the fake. Taking the pointer by reference lets it clear the
    // caller's own copy, so that no deleted tunnel is left there.
    void closeMediaTunnel(MediaTunnel*& t) override
    {
        ++log_.released;
        delete t;
        t = nullptr;
    }

private:
    TunnelLog& log_;
    bool& gone_;
};

// A relayed socket that reports its own end through the same kind of flag. Unlike
// TestTunneledSocket it replaces no transport, so its tests send real datagrams over loopback.
class TestRelayedSocket : public RelayedUdpSocket {
public:
    TestRelayedSocket(RelayListener* listener, FakeRegistration* registration, UdpListener* rtp, int rtcpPort,
                      bool& gone)
        : RelayedUdpSocket(listener, registration, "bob", "alice", "audio", "call1", rtp, 0, rtcpPort, FRAME_BUFFER),
          gone_(gone)
    {
        gone_ = false;
        // Set before open() is called, so that the socket is bound to loopback. Port 0 lets the
        // system pick one, which keeps parallel runs from colliding.
        setLocalAddr(InetAddr(0, "127.0.0.1"));
    }

protected:
    ~TestRelayedSocket() override { gone_ = true; }

private:
    bool& gone_;
};

// Holds the fakes the sockets report to and the helpers that drive a socket through its life. A
// test makes a socket, moves it on by playing the server's answers (reserved(), joinLegOk(),
// connIsUp()), reads the recordings and ends it with finish(). The sockets keep pointers and
// references to the fixture's members, so a socket must be gone before the fixture is.
class TunnelLegSocketTest : public ::testing::Test {
protected:
    Reactor& reactor() { return reactor_; }

    // The returned pointer is not owned by the test. The socket frees itself, so after the call
    // that may end it, look at gone before using the pointer again.
    TestTunneledSocket* makeTunneled() { return new TestTunneledSocket(&relay, &registration, &rtp, tunnels, gone); }
    TestRelayedSocket* makeRelayed(int rtcpPort = 0)
    {
        return new TestRelayedSocket(&relay, &registration, &rtp, rtcpPort, gone);
    }

    // Plays the server's answer to a reservation. The tunnelled socket connects to me.example and
    // port 5000; the relayed one uses host and udpPort. 99 is the challenge that is passed on to
    // the tunnel.
    void reserved(TunneledUdpSocket* s, const std::string& host = "127.0.0.1", int udpPort = 40000)
    {
        s->reserveLegOk("me.example", host, 5000, udpPort, SOCKET_LEG_ID, 99);
    }

    // Drives a new tunnelled socket into the state.
    TestTunneledSocket* tunneledIn(TunneledUdpSocket::e_TunnelState state)
    {
        TestTunneledSocket* s = makeTunneled();
        using S = TunneledUdpSocket;
        // Each early return stops at one step of the normal path: Idle, Reserving, Joining,
        // WaitingActive, Active. The two side states branch off from it, so the order of these
        // checks must follow the path.
        if (state == S::Idle)
            return s;
        s->open(false);
        if (state == S::Reserving)
            return s;
        // Destroy is entered from Reserving, with the reservation still unanswered. Rows of the
        // table depend on that: a late reserveLegOk has a leg to give back, and a late
        // reserveLegFailed frees the socket.
        if (state == S::Destroy) {
            s->destroy();
            return s;
        }
        reserved(s);
        if (state == S::Joining)
            return s;
        // A refused join leaves a reserved leg behind, which the socket asks to release; that puts
        // it in Releasing without a tunnel ever having been made.
        if (state == S::Releasing) {
            s->joinLegFailed("no");
            return s;
        }
        s->joinLegOk();
        if (state == S::WaitingActive)
            return s;
        s->connIsUp();
        return s;
    }

    // Ends a socket the test still holds, the way its owner and the server would.
    void finish(TunneledUdpSocket* s)
    {
        // The socket may have ended during the test, and then the pointer must not be touched.
        if (gone)
            return;
        s->destroy();
        // From Idle, destroy() frees the socket at once. From the other states it waits in Destroy
        // for an answer, which is given here.
        if (!gone)
            s->releaseLegOk();
        ASSERT_TRUE(gone);
        // Runs the reactor a little longer, so that a callback still queued for the freed socket
        // would show up in this test and not in a later one.
        testsupport::runFor(reactor(), 0.03);
    }

    // Drops what was recorded while the socket was brought into its state, so that only the event
    // under test is seen afterwards. The log is reset in place because sockets and fake tunnels
    // hold references to it. The socket itself and gone are left alone.
    void forget()
    {
        registration.requests.clear();
        relay.heard.clear();
        rtp.got.clear();
        rtcp.got.clear();
        tunnels = TunnelLog{};
        trace.clear();
    }

    // Declared first, so it is destroyed last, after the engine and the recorders.
    Reactor reactor_;
    tunneltest::TunnelEngine engine;
    testsupport::TraceCapture trace{"ALL", "DEBUG"};
    FakeRegistration registration;
    RelayListener relay;
    DatagramRecorder rtp;
    DatagramRecorder rtcp;
    TunnelLog tunnels;
    bool gone = false;
};

// One event in one state: the state afterwards ("deleted" when the socket freed itself) and,
// in brackets, what it did: requests (+reserve +join +release), tunnel (+tunnel created,
// -tunnel stopped), listener (!failed !established), "err" for the unexpected-state line, and
// open's result.
struct EventRow {
    const char* event;
    std::function<void(TunneledUdpSocket*)> fire;
    // Part of the trace line looked for to decide on "err". The spaces at its end count, as the
    // text differs from event to event.
    const char* unexpectedText;
    // One expected outcome for each state, in the order of the states array of the test: Idle,
    // Reserving, Releasing, Joining, WaitingActive, Active, Destroy.
    const char* cells[7];
};

// Builds the text that is compared with a cell. The parts come in a fixed order (state, requests,
// tunnel, listener, err, result) and not in the order they happened, so a cell has to be written
// in this order too.
std::string outcome(const TunnelLegSocketTest& t, TunneledUdpSocket* s, bool gone, const std::string& result,
                    const std::vector<std::string>& requests, const TunnelLog& tunnels,
                    const std::vector<std::string>& heard, bool err)
{
    // A socket that is gone must not be asked for its state, so the flag is looked at first.
    std::string text = gone ? "deleted" : TunneledUdpSocket::stateName(s->state());
    (void)t;
    // Keeps what stands before "Leg": "releaseLeg call1 7" becomes " +release".
    for (const std::string& r : requests)
        text += " +" + r.substr(0, r.find("Leg"));
    if (tunnels.created > 0)
        text += " +tunnel";
    if (tunnels.stopped)
        text += " -tunnel";
    // Cuts at the first space: "failed busy" becomes " !failed". "established" has no space, so
    // find gives npos and the whole word stays.
    for (const std::string& h : heard)
        text += " !" + h.substr(0, h.find(' '));
    if (err)
        text += " err";
    if (!result.empty())
        text += " =" + result;
    return text;
}

TEST_F(TunnelLegSocketTest, EveryEventInEveryStateFollowsTheTable)
{
    using S = TunneledUdpSocket;
    // The order here gives the cells their meaning; moving a state means moving a column in each
    // row.
    const S::e_TunnelState states[] = {S::Idle,          S::Reserving, S::Releasing, S::Joining,
                                       S::WaitingActive, S::Active,    S::Destroy};
    std::string openResult;
    // Ten events in seven states give 70 cases. State names must match stateName() letter for
    // letter, "Joinin" included. An event that comes in a state with no use for it is expected to
    // leave the state as it was and trace a line, except reserveLegFailed, which leads to Idle
    // from all states but Destroy.
    const std::vector<EventRow> rows = {
        {"open",
         [&](S* s) { openResult = s->open(false) ? "true" : "false"; },
         "unexpected state",
         {"Reserving +reserve =true", "Reserving =false", "Releasing =false", "Joinin =false", "WaitingActive =false",
          "Active =false", "Destroy =false"}},
        {"reserveLegOk",
         [&](S* s) { s->reserveLegOk("me.example", "127.0.0.1", 5000, 40000, SOCKET_LEG_ID, 99); },
         "ERROR: Internal error:unexpected state  ",
         {"Idle err", "Joinin +join", "Releasing err", "Joinin err", "WaitingActive err", "Active err",
          "Destroy +release"}},
        {"reserveLegFailed",
         [](S* s) { s->reserveLegFailed("busy"); },
         "ERROR: Internal error:unexpected state for audio",
         {"Idle !failed err", "Idle !failed", "Idle !failed err", "Idle !failed err", "Idle -tunnel !failed err",
          "Idle -tunnel !failed err", "deleted"}},
        {"joinLegOk",
         [](S* s) { s->joinLegOk(); },
         "ERROR: Internal error:unexpected state  ",
         {"Idle err", "Reserving err", "Releasing err", "WaitingActive +tunnel", "WaitingActive err", "Active err",
          "Destroy +release"}},
        {"joinLegFailed",
         [](S* s) { s->joinLegFailed("busy"); },
         "ERROR: Internal error:unexpected state  ",
         {"Idle !failed err", "Reserving !failed err", "Releasing !failed err", "Releasing +release !failed",
          "WaitingActive !failed err", "Active !failed err", "Destroy +release"}},
        {"connIsUp",
         [](S* s) { s->connIsUp(); },
         "ERROR: Internal error:unexpected state ",
         {"Idle err", "Reserving err", "Releasing err", "Joinin err", "Active !established", "Active err", "Destroy"}},
        {"connIsDown",
         [](S* s) { s->connIsDown(nullptr); },
         "ERROR: Internal error:unexpected state ",
         {"Idle err", "Reserving err", "Releasing err", "Joinin err", "Releasing +release -tunnel !failed",
          "Releasing +release -tunnel !failed", "Destroy"}},
        {"releaseLegOk",
         [](S* s) { s->releaseLegOk(); },
         "ERROR: Internal error:unexpected state ",
         {"Idle err", "Reserving err", "Idle", "Joinin err", "WaitingActive err", "Active err", "deleted"}},
        {"releaseLegFailed",
         [](S* s) { s->releaseLegFailed("gone"); },
         "ERROR: internal error:unexpected state ",
         {"Idle err", "Reserving err", "Idle", "Joinin err", "WaitingActive err", "Active err", "deleted"}},
        {"destroy",
         [](S* s) { s->destroy(); },
         "unexpected state",
         {"deleted", "Destroy", "Destroy", "Destroy", "Destroy +release -tunnel", "Destroy +release -tunnel",
          "Destroy"}},
    };
    for (const EventRow& row : rows) {
        for (size_t i = 0; i < std::size(states); ++i) {
            SCOPED_TRACE(std::string(row.event) + " in " + S::stateName(states[i]));
            // A new socket for each cell, so no case depends on what an earlier event left behind.
            TestTunneledSocket* s = tunneledIn(states[i]);
            const bool hadTunnel = tunnels.created > 0;
            forget();
            // Only the open row fills this. Without the reset its last result would appear in the
            // cells of the next row.
            openResult.clear();
            row.fire(s);
            // Read before finish(), which sends events of its own and so adds to the trace and the
            // requests.
            const bool err = trace.contains(row.unexpectedText);
            TunnelLog seen = tunnels;
            if (hadTunnel)
                seen.created = 0;
            EXPECT_EQ(outcome(*this, s, gone, openResult, registration.requests, seen, relay.heard, err), row.cells[i]);
            finish(s);
        }
    }
}

TEST_F(TunnelLegSocketTest, LegRequestsCarryTheSocketsCallAndTheReservationsLeg)
{
    TestTunneledSocket* s = makeTunneled();
    // Must come before joinLegOk(), which creates the tunnel: 256 and multi are handed over at
    // that point.
    s->setTunnelParam(256, true);
    s->open(true);
    reserved(s);
    s->joinLegOk();
    EXPECT_EQ(registration.requests, (std::vector<std::string>{"reserveLeg bob UP_DOWN_TCP_TCP true true call1 audio",
                                                               "joinLeg bob alice audio 7 call1"}));
    EXPECT_EQ(tunnels.lastCreate, "audio me.example:5000 leg 7 99 256 multi");
    finish(s);
}

TEST_F(TunnelLegSocketTest, TunneledFramesCarryLengthKindAndDatagram)
{
    TestTunneledSocket* s = tunneledIn(TunneledUdpSocket::Active);
    struct Case {
        const char* name;
        int length;
        bool control;
        bool sent;
    };
    // The frame is the datagram plus 3 bytes. 3997 bytes fill the 4000-byte buffer exactly, and
    // 3998 would need 4001. An empty datagram is valid and leaves as a bare 3-byte frame.
    const Case cases[] = {
        {"RTP of 100", 100, false, true},
        {"RTCP of 100 by the companion", 100, true, true},
        {"empty", 0, false, true},
        {"largest that fits the 4000-byte buffer", FRAME_BUFFER - 3, false, true},
        {"one byte more", FRAME_BUFFER - 2, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tunnels.frames.clear();
        const std::string datagram = rtpPacket(c.length);
        // Both sockets send through the same tunnel; only the kind byte tells their datagrams
        // apart.
        const bool sent = c.control ? s->getPairedControlSocket()->send(datagram.data(), c.length)
                                    : s->send(datagram.data(), c.length);
        ASSERT_EQ(sent, c.sent);
        if (!c.sent) {
            EXPECT_TRUE(tunnels.frames.empty());
            continue;
        }
        ASSERT_EQ(tunnels.frames.size(), 1u);
        const std::string& frame = tunnels.frames[0];
        ASSERT_EQ(frame.size(), static_cast<size_t>(c.length + 3));
        // The length counts the kind byte but not itself: a datagram of 100 gives 101 in a frame
        // of 103. The casts are needed because char may be signed, which would turn bytes from 80
        // up into negative numbers.
        EXPECT_EQ((static_cast<unsigned char>(frame[0]) << 8) | static_cast<unsigned char>(frame[1]), c.length + 1);
        EXPECT_EQ(static_cast<unsigned char>(frame[2]), c.control ? 0x80 : 0x00);
        EXPECT_EQ(frame.substr(3), datagram);
    }
    finish(s);
}

TEST_F(TunnelLegSocketTest, SendFailsUntilActiveAndWhileCongested)
{
    const std::string datagram = rtpPacket(50);
    for (auto state : {TunneledUdpSocket::Idle, TunneledUdpSocket::Reserving, TunneledUdpSocket::Joining,
                       TunneledUdpSocket::WaitingActive}) {
        SCOPED_TRACE(TunneledUdpSocket::stateName(state));
        TestTunneledSocket* s = tunneledIn(state);
        EXPECT_FALSE(s->send(datagram.data(), 50));
        EXPECT_FALSE(s->isOpen());
        finish(s);
    }
    TestTunneledSocket* s = tunneledIn(TunneledUdpSocket::Active);
    EXPECT_TRUE(s->isOpen());
    // Congestion only pauses sending: the socket needs no new answer from the server, and
    // connIsReady() alone lets datagrams through again.
    s->connIsCongested();
    EXPECT_FALSE(s->send(datagram.data(), 50));
    s->connIsReady();
    EXPECT_TRUE(s->send(datagram.data(), 50));
    finish(s);
}

TEST_F(TunnelLegSocketTest, StunMessagesLeaveWithTheDestinationAsTrailer)
{
    TestTunneledSocket* s = tunneledIn(TunneledUdpSocket::Active);
    const InetAddr peer(3478, "192.0.2.7");
    const std::string trailer("\xC0\x00\x02\x07\x0D\x96", 6);
    // 251 and 300 bytes were once refused or sent bare; the relay cannot route either without it.
    for (int length : {100, 251, 300, FRAME_BUFFER - 3 - 6}) {
        SCOPED_TRACE(length);
        tunnels.frames.clear();
        const std::string stun = stunMessage(length);
        ASSERT_TRUE(s->sendTo(stun.data(), length, peer));
        ASSERT_EQ(tunnels.frames.size(), 1u);
        const std::string datagram = tunnels.frames[0].substr(3);
        EXPECT_EQ(datagram.size(), static_cast<size_t>(length + 6));
        EXPECT_EQ(datagram.substr(0, static_cast<size_t>(length)), stun);
        EXPECT_EQ(datagram.substr(static_cast<size_t>(length)), trailer);
    }
    // The trailer counts towards the buffer. 3 + 3991 + 6 is 4000 and fits, as the loop's last
    // length shows; one byte more makes 4001 and is refused.
    const std::string tooLong = stunMessage(FRAME_BUFFER - 3 - 5);
    EXPECT_FALSE(s->sendTo(tooLong.data(), static_cast<int>(tooLong.size()), peer));
    tunnels.frames.clear();
    const std::string rtpData = rtpPacket(100);
    ASSERT_TRUE(s->sendTo(rtpData.data(), 100, "192.0.2.7", 3478));
    ASSERT_EQ(tunnels.frames.size(), 1u);
    EXPECT_EQ(tunnels.frames[0].substr(3), rtpData); // not STUN: no trailer
    finish(s);
}

std::string frameOf(unsigned char kind, const std::string& datagram)
{
    // The length covers the kind byte and the datagram, so 20 bytes of RTP give 00 15 in front.
    const size_t count = datagram.size() + 1;
    std::string frame;
    frame += static_cast<char>(count >> 8);
    frame += static_cast<char>(count & 0xFF);
    frame += static_cast<char>(kind);
    return frame + datagram;
}

TEST_F(TunnelLegSocketTest, ReceivedFramesReachTheListenerOfTheirKind)
{
    TestTunneledSocket* s = tunneledIn(TunneledUdpSocket::Active);
    // The companion has a listener of its own. Until it is set, RTCP frames have nowhere to go.
    s->getPairedControlSocket()->setListener(&rtcp);
    const std::string stun = stunMessage(40);
    const std::string withTrailer = stun + std::string("\xC0\x00\x02\x07\x0D\x96", 6);
    struct Case {
        const char* name;
        std::string frame;
        DatagramRecorder* receiver;
        std::string datagram;
        std::string from;
    };
    const Case cases[] = {
        {"RTP", frameOf(0x00, rtpPacket(20)), &rtp, rtpPacket(20), "0.0.0.0:0"},
        {"kind 0x01 is RTCP", frameOf(0x01, rtpPacket(20)), &rtcp, rtpPacket(20), "0.0.0.0:0"},
        {"kind 0x80 is RTCP", frameOf(0x80, rtpPacket(20)), &rtcp, rtpPacket(20), "0.0.0.0:0"},
        {"3-byte frame", frameOf(0x00, ""), &rtp, "", "0.0.0.0:0"},
        {"STUN as long as its header says, RTP", frameOf(0x00, stun), &rtp, stun, "127.0.0.1:8888"},
        {"STUN as long as its header says, RTCP", frameOf(0x80, stun), &rtcp, stun, "127.0.0.1:8889"},
        {"STUN with a trailer", frameOf(0x00, withTrailer), &rtp, stun, "192.0.2.7:3478"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rtp.got.clear();
        rtcp.got.clear();
        // The table is const, so a copy is made to get a pointer to writable bytes.
        std::string frame = c.frame;
        s->receiveFromConn(frame.data(), static_cast<int>(frame.size()));
        ASSERT_EQ(c.receiver->got.size(), 1u);
        // With the check above this also proves that the other listener heard nothing.
        EXPECT_EQ(rtp.got.size() + rtcp.got.size(), 1u);
        EXPECT_EQ(c.receiver->got[0].bytes, c.datagram);
        EXPECT_EQ(c.receiver->got[0].from, c.from);
    }
    rtp.got.clear();
    // Two bytes hold a length but no kind, so there is nothing to deliver, not even an empty
    // datagram.
    std::string twoBytes("\x00\x00", 2);
    s->receiveFromConn(twoBytes.data(), 2);
    EXPECT_TRUE(rtp.got.empty());
    finish(s);
}

TEST_F(TunnelLegSocketTest, ReceivedFramesAreDroppedUnlessActiveWithAReceiver)
{
    // The tunnel exists in this state but has not been reported up, so the first frame comes too
    // early and is dropped, not kept for later.
    TestTunneledSocket* s = tunneledIn(TunneledUdpSocket::WaitingActive);
    std::string frame = frameOf(0x00, rtpPacket(10));
    s->receiveFromConn(frame.data(), static_cast<int>(frame.size()));
    s->connIsUp();
    std::string control = frameOf(0x80, rtpPacket(10));
    s->receiveFromConn(control.data(), static_cast<int>(control.size())); // no RTCP listener yet
    s->setListener(nullptr);
    s->receiveFromConn(frame.data(), static_cast<int>(frame.size()));
    // Covers all three frames: the early one, the RTCP one, which must not fall back to the RTP
    // listener, and the one sent after the listener was taken away.
    EXPECT_TRUE(rtp.got.empty());
    finish(s);
}

TEST_F(TunnelLegSocketTest, PseudoAddresses)
{
    struct Case {
        const char* host;
        int port;
        bool pseudo;
    };
    // Host and port must both match: the right host with port 8890 is an ordinary address, and so
    // is another host with port 8888.
    const Case addresses[] = {
        {"127.0.0.1", 8888, true}, {"127.0.0.1", 8889, true}, {"127.0.0.1", 8890, false}, {"10.0.0.1", 8888, false}};
    for (const Case& c : addresses)
        EXPECT_EQ(TunneledUdpSocket::isPseudoAddress(InetAddr(static_cast<unsigned short>(c.port), c.host)), c.pseudo)
            << c.host << ":" << c.port;
    const std::pair<const char*, bool> hosts[] = {
        {"127.0.0.1", true}, {"relay.tessaron.invalid", true}, {"localhost", false}, {"127.0.0.2", false}, {"", false}};
    for (const auto& [host, pseudo] : hosts)
        EXPECT_EQ(TunneledUdpSocket::isPseudoAddress(std::string(host)), pseudo) << host;
}

TEST_F(TunnelLegSocketTest, DestroyWhileReservingEndsWithTheAnswer)
{
    struct Case {
        const char* name;
        std::function<void(TunneledUdpSocket*)> answer;
        std::vector<std::string> requests;
        bool goneAtOnce;
    };
    // If the reservation still succeeds, there is a leg on the server that has to be given back
    // before the socket may go. If it fails there is nothing to release, and the socket is freed
    // within that call.
    const Case cases[] = {
        {"reserved, then released", [this](TunneledUdpSocket* s) { reserved(s); }, {"releaseLeg call1 7"}, false},
        {"reservation failed", [](TunneledUdpSocket* s) { s->reserveLegFailed("busy"); }, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A refused release ends the socket just like a granted one; otherwise it would wait
        // forever for a leg the server no longer knows.
        for (bool releaseOk : {true, false}) {
            TestTunneledSocket* s = tunneledIn(TunneledUdpSocket::Reserving);
            forget();
            s->destroy();
            c.answer(s);
            EXPECT_EQ(registration.requests, c.requests);
            EXPECT_EQ(gone, c.goneAtOnce);
            if (!gone)
                releaseOk ? s->releaseLegOk() : s->releaseLegFailed("gone");
            EXPECT_TRUE(gone);
            // An owner that has called destroy() is not told about the outcome any more.
            EXPECT_TRUE(relay.heard.empty());
        }
    }
}

TEST_F(TunnelLegSocketTest, DestroyWhileActiveHandsTheTunnelBackAndWaitsForTheRelease)
{
    TestTunneledSocket* s = tunneledIn(TunneledUdpSocket::Active);
    EXPECT_TRUE(tunnels.started);
    // Has to come after the check of started, as it resets the tunnel log.
    forget();
    s->destroy();
    EXPECT_TRUE(tunnels.stopped);
    // The tunnel goes back at once, inside destroy(). Only the socket itself stays until the
    // release is answered.
    EXPECT_EQ(tunnels.released, 1);
    EXPECT_EQ(registration.requests, std::vector<std::string>{"releaseLeg call1 7"});
    EXPECT_FALSE(gone);
    s->releaseLegOk();
    EXPECT_TRUE(gone);
}

TEST_F(TunnelLegSocketTest, LosingTheTunnelReportsItsErrorAndReleasesTheLeg)
{
    TestTunneledSocket* s = tunneledIn(TunneledUdpSocket::Active);
    forget();
    s->connIsDown(ConnectError::TCP_LOST);
    EXPECT_EQ(relay.heard, std::vector<std::string>{"failed " + ConnectError::TCP_LOST->toString()});
    EXPECT_EQ(registration.requests, std::vector<std::string>{"releaseLeg call1 7"});
    s->releaseLegOk();
    // Unlike after destroy(), the release answer does not free the socket here; it makes it ready
    // for a new call.
    EXPECT_EQ(s->state(), TunneledUdpSocket::Idle);
    EXPECT_EQ(tunnels.released, 1);
    // Back in Idle it can be opened again.
    EXPECT_TRUE(s->open(false));
    finish(s);
}

// The owner may end the socket inside the failure report; it is freed once the report is over.
TEST_F(TunnelLegSocketTest, ListenerMayDestroyTheSocketInsideTheFailureReport)
{
    struct Destroyer : TunneledUdpSocketListener {
        TunneledUdpSocket* socket = nullptr;
        void onRelayEstablished() override {}
        void onRelayFailed(const std::string&) override { socket->destroy(); }
    } destroyer;
    // Made by hand, as makeTunneled() would connect it to the fixture's own listener.
    auto* s = new TestTunneledSocket(&destroyer, &registration, &rtp, tunnels, gone);
    // Has to be set before the failure below, since onRelayFailed() uses it.
    destroyer.socket = s;
    s->open(false);
    s->reserveLegFailed("busy");
    EXPECT_TRUE(gone);
}

TEST_F(TunnelLegSocketTest, TunneledSocketHasNoRelayAddress)
{
    TestTunneledSocket* s = tunneledIn(TunneledUdpSocket::Active);
    InetAddr address(1234, "10.1.2.3");
    EXPECT_FALSE(s->hasUdpRelayAddress(address));
    // On false the caller's address must stay as it was.
    EXPECT_EQ(address.get_host_addr_port(), "10.1.2.3:1234");
    finish(s);
}

// A UDP socket on loopback standing for the media engine's relay port.
// A UDP socket on loopback standing for one of the media engine's relay ports.
struct LoopbackRelay {
    // Port 0: one the system picks; fd stays -1 when the port is taken.
    explicit LoopbackRelay(int wanted = 0)
    {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<unsigned short>(wanted));
        socklen_t size = sizeof address;
        // With port 0 the system picks the port, and getsockname tells which one. When either call
        // fails, the descriptor is closed and -1 tells the caller, as the destructor then has
        // nothing to close.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            ::close(fd);
            fd = -1;
            return;
        }
        port = ntohs(address.sin_port);
        // Limits each receive to a second, so that a datagram that never comes fails the test and
        // does not hang it.
        timeval wait{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~LoopbackRelay()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // The object owns its descriptor; a copy would close it a second time.
    LoopbackRelay(const LoopbackRelay&) = delete;
    LoopbackRelay& operator=(const LoopbackRelay&) = delete;

    // The next datagram within a second, with the port it came from.
    std::string receive(int* fromPort = nullptr)
    {
        // Larger than the largest UDP datagram, so nothing is cut off unnoticed.
        std::vector<char> buffer(70000);
        sockaddr_in from{};
        socklen_t size = sizeof from;
        const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
        if (fromPort != nullptr)
            *fromPort = ntohs(from.sin_port);
        // A timeout gives "<nothing>", which differs from the empty string of an empty datagram.
        return n < 0 ? std::string("<nothing>") : std::string(buffer.data(), static_cast<size_t>(n));
    }
    // The next datagram that does not begin like the one skipped (pinhole probes are resent).
    std::string receiveSkipping(const std::string& skipped, int* fromPort = nullptr)
    {
        std::string got;
        do {
            // Only the first 4 bytes are compared, in STUN the message type and length, so a
            // repeated probe is recognised even if later bytes differ. A STUN message under test
            // must therefore differ from the probe in type or length, or it would be skipped too.
            got = receive(fromPort);
        } while (got != "<nothing>" && got.compare(0, 4, skipped, 0, 4) == 0);
        return got;
    }
    void sendTo(int toPort, const std::string& data)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<unsigned short>(toPort));
        ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    int fd = -1;
    int port = 0;
};

TEST_F(TunnelLegSocketTest, RelayedSocketTalksToTheRelayPortsAndOpensPinholes)
{
    // The relay's RTP port and the one after it, both on loopback.
    std::unique_ptr<LoopbackRelay> rtpRelayOwned;
    std::unique_ptr<LoopbackRelay> rtcpRelayOwned;
    // RTCP goes to the port after the RTP one, but the system picks only the first, and the next
    // may be in use. The pair is drawn again until both are bound, at most 50 times.
    for (int attempt = 0; attempt < 50 && (!rtcpRelayOwned || rtcpRelayOwned->fd < 0); ++attempt) {
        rtpRelayOwned = std::make_unique<LoopbackRelay>();
        rtcpRelayOwned = std::make_unique<LoopbackRelay>(rtpRelayOwned->port + 1);
    }
    ASSERT_GE(rtcpRelayOwned->fd, 0);
    LoopbackRelay& rtpRelay = *rtpRelayOwned;
    LoopbackRelay& rtcpRelay = *rtcpRelayOwned;

    TestRelayedSocket* s = makeRelayed();
    ASSERT_TRUE(s->open(false));
    EXPECT_EQ(registration.requests, std::vector<std::string>{"reserveLeg bob UP_DOWN_UDP_UDP true true call1 audio"});
    // The answer names only the RTP port; the socket derives the RTCP port from it. The companion
    // exists from here on.
    reserved(s, "127.0.0.1", rtpRelay.port);
    ASSERT_NE(s->getPairedControlSocket(), nullptr);
    EXPECT_TRUE(s->probingPinholes());
    // Each pinhole probe is a STUN request addressed to the pseudo address of its kind.
    const std::string rtpProbe = rtpRelay.receive();
    const std::string rtcpProbe = rtcpRelay.receive();
    // 7F 00 00 01 is 127.0.0.1. 22 B8 is 34 * 256 + 184 = 8888, the RTP pseudo port, and 22 B9 on
    // the next line is 8889 for RTCP.
    EXPECT_EQ(rtpProbe.substr(rtpProbe.size() - 6), std::string("\x7F\x00\x00\x01\x22\xB8", 6));
    EXPECT_EQ(rtcpProbe.substr(rtcpProbe.size() - 6), std::string("\x7F\x00\x00\x01\x22\xB9", 6));

    InetAddr relayAddress;
    // The reservation has already told the socket this address, but it is given out only once the
    // leg is joined.
    EXPECT_FALSE(s->hasUdpRelayAddress(relayAddress));
    // No tunnel has to come up for this kind of socket, so the join alone makes it Active and is
    // reported as established.
    s->joinLegOk();
    EXPECT_EQ(relay.heard, std::vector<std::string>{"established"});
    ASSERT_TRUE(s->hasUdpRelayAddress(relayAddress));
    EXPECT_EQ(relayAddress.get_host_addr_port(), "127.0.0.1:" + std::to_string(rtpRelay.port));
    s->getPairedControlSocket()->setListener(&rtcp);

    // Out: RTP from the socket to the RTP port, RTCP from the companion to the next port.
    const std::string rtpOut = rtpPacket(160);
    ASSERT_TRUE(s->send(rtpOut.data(), 160));
    int rtpFrom = 0;
    // Probes may have been sent again in the meantime and wait in the same queue, so they are
    // skipped.
    EXPECT_EQ(rtpRelay.receiveSkipping(rtpProbe, &rtpFrom), rtpOut);
    EXPECT_EQ(rtpFrom, s->getLocalAddr().hport());
    const std::string rtcpOut = rtpPacket(60);
    ASSERT_TRUE(s->getPairedControlSocket()->send(rtcpOut.data(), 60));
    int rtcpFrom = 0;
    EXPECT_EQ(rtcpRelay.receiveSkipping(rtcpProbe, &rtcpFrom), rtcpOut);
    EXPECT_EQ(rtcpFrom, s->getPairedControlSocket()->getLocalAddr().hport());

    // In: RTP and a STUN answer with the peer in its trailer, and RTCP on the companion.
    const std::string stun = stunMessage(32);
    rtpRelay.sendTo(rtpFrom, rtpOut);
    rtpRelay.sendTo(rtpFrom, stun + std::string("\xC0\x00\x02\x07\x0D\x96", 6));
    rtcpRelay.sendTo(rtcpFrom, rtcpOut);
    // Incoming datagrams are read by the reactor, so it has to run until all three have arrived.
    ASSERT_TRUE(testsupport::runUntil(reactor(), [&] { return rtp.got.size() == 2 && rtcp.got.size() == 1; }));
    EXPECT_EQ(rtp.got[0].bytes, rtpOut);
    EXPECT_EQ(rtp.got[0].from, "0.0.0.0:0");
    EXPECT_EQ(rtp.got[1].bytes, stun);
    EXPECT_EQ(rtp.got[1].from, "192.0.2.7:3478");
    EXPECT_EQ(rtcp.got[0].bytes, rtcpOut);

    // A STUN message to a peer leaves with the peer as trailer, also beyond 262 bytes.
    const std::string bigStun = stunMessage(300);
    ASSERT_TRUE(s->sendTo(bigStun.data(), 300, InetAddr(3478, "192.0.2.7")));
    // All 306 bytes must arrive: 300 of message and 6 of trailer.
    EXPECT_EQ(rtpRelay.receiveSkipping(rtpProbe), bigStun + std::string("\xC0\x00\x02\x07\x0D\x96", 6));
    finish(s);
}

TEST_F(TunnelLegSocketTest, RelayedSocketWhoseRtcpPortIsTakenReleasesItsLeg)
{
    int takenPort = 0;
    // Holds the port for the whole test, so that the companion cannot bind to it.
    const int taken = testsupport::bindLoopback(SOCK_DGRAM, takenPort);
    ASSERT_GE(taken, 0);
    TestRelayedSocket* s = makeRelayed(takenPort);
    ASSERT_TRUE(s->open(false));
    registration.requests.clear();
    reserved(s);
    const std::string reason = "cant open RTCP socket at port " + std::to_string(takenPort);
    // The port is tried only when the reservation is answered, which is why open() above succeeds.
    // By then the server holds a leg, so the failure is reported and the leg is given back as
    // well.
    EXPECT_EQ(relay.heard, std::vector<std::string>{"failed " + reason});
    EXPECT_EQ(registration.requests, std::vector<std::string>{"releaseLeg call1 7"});
    EXPECT_EQ(s->getPairedControlSocket(), nullptr);
    EXPECT_EQ(s->state(), TunneledUdpSocket::Releasing);
    // A refused release is a failure worth a line, and the socket still moves on.
    s->releaseLegFailed("no such leg");
    EXPECT_TRUE(trace.contains("WARNING: Failed to release leg 7, reason = no such leg"));
    EXPECT_EQ(s->state(), TunneledUdpSocket::Idle);
    // Its real socket is open already: a relayed socket cannot be opened again.
    EXPECT_FALSE(s->open(false));
    EXPECT_TRUE(trace.contains("cant open udp socket a port 0"));
    // In Idle nothing is outstanding, so destroy() frees the socket without another answer.
    finish(s);
    ::close(taken);
}

// The relayed socket joins straight into Active; its unexpected-state line names the state's
// number.
TEST_F(TunnelLegSocketTest, RelayedJoinAnswerInEachState)
{
    struct Case {
        const char* name;
        std::function<void(TunneledUdpSocket*)> reach;
        std::string state;
        std::vector<std::string> requests;
        std::vector<std::string> heard;
        std::string unexpected;
    };
    // Each reach brings a new socket to the state from which the join answer is then given. 0 and
    // 1 in the expected lines are the numbers of Idle and Reserving. In Destroy the late answer is
    // not an error: the leg is released and the owner hears nothing.
    const Case cases[] = {
        {"Idle", [](TunneledUdpSocket*) {}, "Idle", {}, {}, "ERROR: Internal error:unexpected state  0"},
        {"Reserving",
         [](TunneledUdpSocket* s) { s->open(false); },
         "Reserving",
         {},
         {},
         "ERROR: Internal error:unexpected state  1"},
        {"Joining",
         [this](TunneledUdpSocket* s) {
             s->open(false);
             reserved(s);
         },
         "Active",
         {},
         {"established"},
         ""},
        {"Destroy",
         [this](TunneledUdpSocket* s) {
             s->open(false);
             reserved(s);
             s->destroy();
         },
         "Destroy",
         {"releaseLeg call1 7"},
         {},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestRelayedSocket* s = makeRelayed();
        c.reach(s);
        // After reach, so the open and reserve requests and their trace lines do not count as
        // results of the join.
        forget();
        s->joinLegOk();
        EXPECT_EQ(TunneledUdpSocket::stateName(s->state()), c.state);
        EXPECT_EQ(registration.requests, c.requests);
        EXPECT_EQ(relay.heard, c.heard);
        EXPECT_EQ(trace.contains("unexpected state"), !c.unexpected.empty());
        if (!c.unexpected.empty()) {
            EXPECT_TRUE(trace.contains(c.unexpected));
        }
        // The answer itself is traced in each of these states, also where it is unexpected.
        EXPECT_TRUE(trace.contains("joined"));
        finish(s);
    }
}

TEST_F(TunnelLegSocketTest, RelayedSocketDestroyedWhileActiveWaitsForTheRelease)
{
    TestRelayedSocket* s = makeRelayed();
    ASSERT_TRUE(s->open(false));
    reserved(s);
    s->joinLegOk();
    ASSERT_TRUE(s->isOpen());
    forget();
    s->destroy();
    EXPECT_EQ(registration.requests, std::vector<std::string>{"releaseLeg call1 7"});
    // The server still holds the leg, so the socket stays to receive the answer, as the tunnelled
    // one does.
    EXPECT_FALSE(gone);
    s->releaseLegOk();
    EXPECT_TRUE(gone);
    // The pinhole probes went with it: no resend reaches the freed socket.
    testsupport::runFor(reactor(), 0.4);
}

} // namespace
