// The TURN session against the relay the test plays in the service's pre-standard dialect (no
// packaged server speaks it): the RTP then the RTCP allocation, a redirect followed, the relay
// candidates, media from a peer through the relay, the closes on the way out, and failures.
// The protocol's waits run ten times faster than in the engine.

#include "media/TurnedRtpSession.h"
#include "media/StunMediaHarness.h"
#include "media/StunSender.h"
#include "sdk/core/CallEndReason.h"
#include "stun/TurnClientScriptedRelay.h"
#include "support/ConfigEngine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace turnwire;
using mediatest::RecordingOwner;
using mediatest::SessionPtr;
using mediatest::StunSoftphone;

// The same sixteen bytes twice: as hex text for the configuration, and raw for signing the relay's
// replies. Change both together, or the session and the relay no longer share a key.
const std::string KEY_HEX = "0123456789abcdef0123456789abcdef";
const std::string KEY("\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67\x89\xab\xcd\xef", 16);
const InetAddr MAPPED(50000, 0xC6336401u); // 198.51.100.1
const InetAddr PEER(6000, 0xCB007101u);    // 203.0.113.1
const unsigned RELAY_HOST = 0xC0000201u;   // 192.0.2.1
const unsigned RELAY_RTP_PORT = 40000;

// An Allocate counts as a close only when it carries LIFETIME and the value is zero; one without
// LIFETIME counts as an opening.
bool isClose(const std::string& msg)
{
    const std::optional<std::string> lifetime = attribute(msg, LIFETIME);
    return type(msg) == ALLOCATE && lifetime && read32(*lifetime, 0) == 0;
}

// Message types other than Allocate are neither opening nor close, so a script has to decide about
// them separately.
bool isOpeningAllocate(const std::string& msg)
{
    return type(msg) == ALLOCATE && !isClose(msg);
}

// The relay grants the port asked for, or the RTP port when none is.
Message granted(const std::string& request)
{
    // A request for port 40001 is granted 40001. No port, zero, or anything from 65536 up gives
    // 40000, which also keeps the cast to unsigned short from losing bits.
    const std::optional<std::string> asked = attribute(request, REQUESTED_PORT);
    const std::uint32_t wanted = asked ? read32(*asked, 0) : 0;
    const unsigned port = wanted > 0 && wanted < 65536 ? wanted : RELAY_RTP_PORT;
    // The reply repeats the request's transaction id, by which a STUN client pairs the two. MAPPED
    // comes back later as the related address and port of the relay candidates.
    return Message(ALLOCATE_OK, transactionId(request))
        .address(RELAY_ADDRESS, InetAddr(static_cast<unsigned short>(port), RELAY_HOST))
        .u32(LIFETIME, 600)
        .add(XOR_MAPPED_ADDRESS, xorAddressValue(MAPPED))
        .sign(KEY);
}

Message dataIndication(const InetAddr& from, const std::string& data)
{
    // An indication answers no request, so twelve zero bytes do as its transaction id after the
    // cookie.
    return Message(DATA_INDICATION, COOKIE + std::string(12, '\0')).address(REMOTE_ADDRESS, from).add(DATA, data);
}

class TurnedRtpSessionTest : public ::testing::Test, public mediatest::StunMediaHarness {
protected:
    TurnedRtpSessionTest()
    {
        EXPECT_TRUE(engine.config.setTurnCredentials("alice", "realm", KEY_HEX));
        settings.turnServers = {relay.address()};
        settings.turnTimeDivisor = 10;
    }

    SessionPtr<TurnedRtpSession> make()
    {
        // Hands over the settings as they stand at the call, so a test that changes the server
        // list does so before calling this.
        return SessionPtr<TurnedRtpSession>(
            new mediatest::Watched<TurnedRtpSession>(deletions, "audio", &owner, "call-1", nullptr, nullptr, settings));
    }

    // Every allocation is granted, every close answered.
    static void grantAll(ScriptedTurnRelay& server)
    {
        // The script serves every later datagram of this relay until a test replaces it. Anything
        // but an Allocate gets no answer.
        server.script = [&server](const ScriptedTurnRelay::Datagram& d) {
            if (isOpeningAllocate(d.bytes))
                server.reply(granted(d.bytes));
            else if (isClose(d.bytes))
                server.reply(Message(ALLOCATE_OK, transactionId(d.bytes)).sign(KEY));
        };
    }

    // Closes the session and waits for the relay to see a closing Allocate from each socket.
    void closeAndCount(SessionPtr<TurnedRtpSession>& session, ScriptedTurnRelay& server, std::size_t closes)
    {
        close(session);
        EXPECT_TRUE(testsupport::runUntil(reactor, [&] { return closingSockets(server) == closes; }));
        testsupport::runFor(reactor, 0.05);
    }

    static std::size_t closingSockets(const ScriptedTurnRelay& server)
    {
        // Counts source addresses rather than messages: a close sent again from the same socket
        // counts once, while the RTP and RTCP sockets count as two.
        std::set<std::string> from;
        for (const ScriptedTurnRelay::Datagram& d : server.ofType(ALLOCATE))
            if (isClose(d.bytes))
                from.insert(d.from.get_host_addr_port());
        return from.size();
    }

    testsupport::ConfigEngine engine;
    ScriptedTurnRelay relay{reactor};
    RecordingOwner owner;
};

TEST_F(TurnedRtpSessionTest, AllocatesRtpThenRtcpAndOffersTheRelay)
{
    StunSoftphone phone;
    SessionPtr<TurnedRtpSession> session = make();
    EXPECT_TRUE(session->getAlternates().empty());
    session->setPeerAddress("127.0.0.1", static_cast<unsigned>(phone.rtpPort()),
                            static_cast<unsigned>(phone.rtcpPort()));
    session->init();
    // No script is set yet, so the relay stays silent until the test replies by hand. That holds
    // the session between its two allocations for the checks below.
    ASSERT_TRUE(relay.await(0));
    relay.reply(granted(relay.received[0].bytes));
    // The first Allocate sent again would also bring the count to two, so the newest one must
    // carry a requested port as well.
    ASSERT_TRUE(testsupport::runUntil(reactor, [&] {
        return relay.ofType(ALLOCATE).size() >= 2 && attribute(relay.ofType(ALLOCATE).back().bytes, REQUESTED_PORT);
    }));
    const std::string rtcpAllocate = relay.ofType(ALLOCATE).back().bytes;
    // RTCP asks for the port after the granted RTP one, here 40001, as four big-endian bytes.
    EXPECT_EQ(attribute(rtcpAllocate, REQUESTED_PORT).value_or("absent"), stuntest::be32(RELAY_RTP_PORT + 1));

    // Between the two allocations: the RTP candidate with its port, the RTCP one without.
    std::vector<AlternateMediaAddress> candidates = session->getAlternates();
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0].port, RELAY_RTP_PORT);
    EXPECT_EQ(candidates[1].port, 0u);
    // One relay is not enough: the owner hears nothing until the RTCP allocation is granted too.
    EXPECT_TRUE(owner.heard.empty());
    EXPECT_FALSE(session->isReserved());

    // The script covers what arrives from here on, including the closes at the end. The RTCP
    // request is already in, so it still needs its reply by hand.
    grantAll(relay);
    relay.reply(granted(rtcpAllocate));
    ASSERT_TRUE(testsupport::runUntil(reactor, [&] { return !owner.heard.empty(); }));
    EXPECT_EQ(owner.heard, std::vector<std::string>{"reserved audio"});
    EXPECT_TRUE(session->isReserved());
    EXPECT_EQ(session->getPublicMediaAddress(), "192.0.2.1");
    EXPECT_EQ(session->getPublicMediaPort(), RELAY_RTP_PORT);
    EXPECT_EQ(session->getPublicMediaControlPort(), RELAY_RTP_PORT + 1);
    EXPECT_EQ(session->getPeerMediaPort(), static_cast<unsigned>(phone.rtpPort()));
    candidates = session->getAlternates();
    ASSERT_EQ(candidates.size(), 2u);
    for (unsigned i = 0; i < 2; ++i) {
        EXPECT_EQ(candidates[i].type, "relay");
        EXPECT_EQ(candidates[i].component, i + 1);
        EXPECT_EQ(candidates[i].address, "192.0.2.1");
        EXPECT_EQ(candidates[i].port, RELAY_RTP_PORT + i);
        EXPECT_EQ(candidates[i].relatedAddress, "198.51.100.1");
        EXPECT_EQ(candidates[i].relatedPort, 50000u);
        // Component 1 gets 167772160 + 16776960 + 255 = 184549375 and component 2 one less, so RTP
        // ranks just above RTCP.
        EXPECT_EQ(candidates[i].priority, (10u << 24) + (65535u << 8) + 256u - i - 1u);
    }

    // The peer's media through the relay reaches the softphone, which the session was told of
    // before the relays were up.
    const InetAddr rtpClient = relay.received[0].from;
    // The first Allocate came from the RTP socket, so its source address is where relayed RTP
    // goes. The length is given because the payload has a zero byte that would otherwise end the
    // string.
    relay.send(dataIndication(PEER, std::string("\x80\x00media", 7)).bytes(), rtpClient);
    std::vector<std::string> atPhone;
    ASSERT_TRUE(testsupport::runUntil(reactor, [&] {
        for (std::string& bytes : phone.rtp.receivedBytes())
            atPhone.push_back(std::move(bytes));
        return !atPhone.empty();
    }));
    EXPECT_EQ(atPhone, std::vector<std::string>{std::string("\x80\x00media", 7)});

    // Once the far end is known, only it gets media in, whoever else the relay forwards.
    session->setRemoteAddress("203.0.113.1", PEER.hport(), 0);
    relay.send(dataIndication(InetAddr(PEER.hport(), 0xCB007109u), std::string("\x80\x00stray", 7)).bytes(), rtpClient);
    relay.send(dataIndication(PEER, std::string("\x80\x00again", 7)).bytes(), rtpClient);
    // Without this the wait would end at once on the packet from the first round.
    atPhone.clear();
    ASSERT_TRUE(testsupport::runUntil(reactor, [&] {
        for (std::string& bytes : phone.rtp.receivedBytes())
            atPhone.push_back(std::move(bytes));
        return !atPhone.empty();
    }));
    EXPECT_EQ(atPhone, std::vector<std::string>{std::string("\x80\x00again", 7)});
    EXPECT_EQ(session->publicRtpSender()->dropped(), 1u);

    closeAndCount(session, relay, 2);
}

TEST_F(TurnedRtpSessionTest, RtcpAllocationFollowsTheRedirect)
{
    ScriptedTurnRelay alternate(reactor);
    grantAll(alternate);
    // Redirects every opening Allocate and ignores the rest, so whatever is granted or closed in
    // this test happens at the alternate.
    relay.script = [this, &alternate](const ScriptedTurnRelay::Datagram& d) {
        if (isOpeningAllocate(d.bytes))
            relay.reply(Message(ALLOCATE_ERROR, transactionId(d.bytes))
                            .error(300, "Try Alternate")
                            .address(ALTERNATE_SERVER, alternate.address())
                            .sign(KEY));
    };
    SessionPtr<TurnedRtpSession> session = make();
    session->init();
    ASSERT_TRUE(testsupport::runUntil(reactor, [&] { return !owner.heard.empty(); }));
    EXPECT_EQ(owner.heard, std::vector<std::string>{"reserved audio"});
    std::set<std::string> sockets;
    for (const ScriptedTurnRelay::Datagram& d : alternate.ofType(ALLOCATE))
        sockets.insert(d.from.get_host_addr_port());
    EXPECT_EQ(sockets.size(), 2u);
    // The first relay must never see a request for port 40001: the RTCP allocation goes straight
    // to the server that granted RTP instead of being redirected again.
    for (const ScriptedTurnRelay::Datagram& d : relay.ofType(ALLOCATE))
        EXPECT_FALSE(attribute(d.bytes, REQUESTED_PORT) &&
                     read32(*attribute(d.bytes, REQUESTED_PORT), 0) == RELAY_RTP_PORT + 1);
    // Following the redirect leaves the reported server as the configured one.
    EXPECT_EQ(session->turnServer(), relay.address());
    closeAndCount(session, alternate, 2);
}

TEST_F(TurnedRtpSessionTest, FailuresReachTheOwner)
{
    // No server: failed at init, through the same road as a failed allocation.
    settings.turnServers.clear();
    SessionPtr<TurnedRtpSession> none = make();
    none->init();
    // Checked without running the reactor, so the failure has to be reported before init returns.
    EXPECT_EQ(owner.heard, std::vector<std::string>{"failed SOCKET_FAILURE"});
    EXPECT_EQ(none->getFailReason(), CallEndReason::SOCKET_FAILURE);
    EXPECT_TRUE(none->getAlternates().empty());
    // A remote address arriving after the failure must not make the session look reserved.
    none->setRemoteAddress("10.0.0.2", 6000, 0);
    EXPECT_FALSE(none->isReserved());
    EXPECT_TRUE(endsItself(none));

    // The RTCP allocation refused: failed although the RTP relay exists, which the session
    // releases by itself, as nobody will close it.
    owner.heard.clear();
    settings.turnServers = {relay.address()};
    // Three cases in order: whatever is not an opening is confirmed, a request for port 40001 is
    // refused, and any other opening, which is the RTP one, is granted.
    relay.script = [this](const ScriptedTurnRelay::Datagram& d) {
        if (!isOpeningAllocate(d.bytes))
            relay.reply(Message(ALLOCATE_OK, transactionId(d.bytes)).sign(KEY));
        else if (attribute(d.bytes, REQUESTED_PORT) &&
                 read32(*attribute(d.bytes, REQUESTED_PORT), 0) == RELAY_RTP_PORT + 1)
            relay.reply(
                Message(ALLOCATE_ERROR, transactionId(d.bytes)).error(486, "Allocation Quota Reached").sign(KEY));
        else
            relay.reply(granted(d.bytes));
    };
    SessionPtr<TurnedRtpSession> session = make();
    session->init();
    ASSERT_TRUE(testsupport::runUntil(reactor, [&] { return !owner.heard.empty(); }));
    ASSERT_EQ(owner.heard.size(), 1u);
    // Only the prefix is fixed, not the reason, but some reason must be given.
    EXPECT_EQ(owner.heard[0].rfind("failed ", 0), 0u);
    EXPECT_NE(owner.heard[0], "failed null");
    EXPECT_EQ(session->getPublicMediaPort(), RELAY_RTP_PORT);
    EXPECT_TRUE(endsItself(session));
    // One closing socket, not two, since only the RTP allocation was ever granted.
    EXPECT_TRUE(testsupport::runUntil(reactor, [&] { return closingSockets(relay) == 1; }));
    // Leaves time for a second notice to show up: releasing the RTP relay must not report the
    // failure again.
    testsupport::runFor(reactor, 0.05);
    EXPECT_EQ(owner.heard.size(), 1u);
}

} // namespace
