// Large SIP messages between the two engines while a call is up: an INVITE with a large SDP
// crosses both control tunnels, one too large for a tunnel frame is refused by the engine it
// reaches first, and neither costs the call or a tunnel.

#include "net/peer/PeerUtil.h"
#include "sip/peer/HandPhone.h"
#include "sip/peer/ProxiedRoad.h"
#include "sip/peer/TwoEngineRoad.h"
#include "sipstack/Helper.h"
#include "sipstack/SipMessage.h"
#include "support/LoopbackSocket.h"
#include "support/PortBlock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace twoenginelarge {

using sippeer::HandPhone;
using twoengine::TwoEngineRoad;

const char* const RECORDING = "/usr/share/sip-tester/g711a.pcap";

bool routedAck(const tunnelpeer::TunnelServerProcess& service)
{
    for (const std::string& line : service.events("SIP-ROUTE")) {
        if (line.rfind("SIP-ROUTE ACK ", 0) == 0)
            return true;
    }
    return false;
}

// An offer with a long tail of attributes, as video and many candidates make it.
std::string largeSdp(std::size_t size)
{
    std::string sdp = "v=0\r\no=dave 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                      "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
    for (int line = 0; sdp.size() < size; ++line)
        sdp += "a=x-filler:" + std::to_string(line) + " " + std::string(60, 'f') + "\r\n";
    return sdp;
}

// dave's INVITE to carol, sent to his engine's SIP port.
std::string inviteToCarol(const HandPhone& dave, int enginePort, const std::string& callId, const std::string& extra,
                          const std::string& sdp)
{
    const std::string own = "127.0.0.1:" + std::to_string(dave.port());
    return "INVITE sip:carol@127.0.0.1:" + std::to_string(enginePort) + " SIP/2.0\r\nVia: SIP/2.0/UDP " + own +
           ";branch=z9hG4bK-" + callId + ";rport\r\nMax-Forwards: 70\r\nFrom: <sip:dave@127.0.0.1>;tag=dave-" + callId +
           "\r\nTo: <sip:carol@127.0.0.1>\r\nCall-ID: " + callId + "\r\nCSeq: 1 INVITE\r\nContact: <sip:dave@" + own +
           ">\r\n" + extra + "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) +
           "\r\n\r\n" + sdp;
}

// A call between the softphones "sipp" (engine 1) and "bob" (engine 2) is up and carries media
// for three seconds before its caller hangs up; dave (engine 1) and carol (engine 2) are played
// by hand. Meanwhile dave calls carol with a 21 KB offer, which carol turns down, and then with an
// INVITE too large for a tunnel frame. The first reaches carol whole, the second is answered 513
// by engine 1; the call ends with its BYE as it would have, and no tunnel went down.
TEST(TwoEngineLargeMessagePeer, LargeInvitesDuringACallLeaveTheCallAndTheTunnelsUp)
{
    ASSERT_EQ(::access(RECORDING, R_OK), 0) << RECORDING << " is missing: install the Debian package sip-tester";
    TwoEngineRoad road;
    ASSERT_TRUE(road.serviceReady) << road.service.log();
    ASSERT_TRUE(road.enginesStarted()) << road.report();
    HandPhone dave;
    HandPhone carol;
    ASSERT_TRUE(road.registersDaveAndCarol(dave.port(), carol.port())) << road.report();

    // sipp's media binds the port given with -mp and the next ones.
    const testsupport::PortBlock calleeMediaPorts(4);
    const std::string calleeMedia = std::to_string(calleeMediaPorts.first());
    sippeer::SippProcess::Options calleeOptions = proxiedsipp::sippServer("uas-invite-media.xml");
    calleeOptions.extraArguments = {"-rtp_echo", "-mp", calleeMedia, "-key", "sdp_port", calleeMedia};
    calleeOptions.timeLimit = std::chrono::milliseconds(40000);
    sippeer::SippProcess callee(std::move(calleeOptions));
    ASSERT_TRUE(callee.start()) << callee.report();
    auto callerOptions = proxiedsipp::sippClient("uac-proxied-call-media-long.xml", {});
    callerOptions.extraArguments = {"-s", "bob"};
    callerOptions.port = siptest::ProxyEngine::freePort();
    callerOptions.remotePort = road.one->sipPort();
    callerOptions.timeLimit = std::chrono::milliseconds(30000);
    ASSERT_EQ(road.registrar.registerUser("sipp", callerOptions.host, callerOptions.port, road.one->sipPort()), 200)
        << road.report();
    ASSERT_EQ(road.registrar.registerUser("bob", "127.0.0.1", callee.port(), road.two->sipPort()), 200)
        << road.report();
    sippeer::SippProcess caller(std::move(callerOptions));
    ASSERT_TRUE(caller.start()) << caller.report();
    ASSERT_TRUE(netpeer::waitUntil([&] { return routedAck(road.service); }, 10000)) << road.report();

    // Larger than the 16 KiB a tunnel's receive buffer starts with.
    const std::string sdp = largeSdp(21000);
    const std::string wide = inviteToCarol(dave, road.one->sipPort(), "wide", {}, sdp);
    dave.sendTo(road.one->sipPort(), wide);
    const std::unique_ptr<sipstack::SipMessage> atCarol = carol.receive();
    ASSERT_NE(atCarol, nullptr) << road.report();
    ASSERT_EQ(atCarol->methodName(), "INVITE");
    EXPECT_NE(atCarol->encode().find(sdp.substr(sdp.size() - 200)), std::string::npos) << "the offer's tail is lost";
    carol.sendTo(road.two->sipPort(), sipstack::Helper::makeResponse(*atCarol, 486)->encode());
    const std::unique_ptr<sipstack::SipMessage> busy = dave.receive();
    ASSERT_NE(busy, nullptr) << road.report();
    EXPECT_EQ(busy->statusCode(), 486);
    dave.sendTo(road.one->sipPort(),
                sipstack::Helper::makeFailureAck(*sipstack::SipMessage::make(wide), *busy)->encode());

    // Within what a UDP datagram holds (65507 bytes), beyond what a tunnel frame carries once
    // the engine added its Via and Record-Route (65530 bytes with the frame's fields).
    const std::size_t hugeSize = 65480;
    const std::string bare = inviteToCarol(dave, road.one->sipPort(), "huge", "Subject: \r\n", largeSdp(0));
    const std::string subject = "Subject: " + std::string(hugeSize - bare.size(), 's') + "\r\n";
    const std::string huge = inviteToCarol(dave, road.one->sipPort(), "huge", subject, largeSdp(0));
    dave.sendTo(road.one->sipPort(), huge);
    const std::unique_ptr<sipstack::SipMessage> refused = dave.receive();
    ASSERT_NE(refused, nullptr) << road.report();
    EXPECT_EQ(refused->statusCode(), 513);
    dave.sendTo(road.one->sipPort(),
                sipstack::Helper::makeFailureAck(*sipstack::SipMessage::make(huge), *refused)->encode());

    const sippeer::SippProcess::Outcome called = caller.wait();
    EXPECT_TRUE(called.allSucceeded()) << caller.report() << road.report();
    const sippeer::SippProcess::Outcome answered = callee.finish();
    EXPECT_TRUE(answered.allSucceeded()) << callee.report();
    const std::size_t wholeLog = 1 << 24;
    for (const auto* engine : {road.one.get(), road.two.get()}) {
        const std::string log = engine->logTail(wholeLog);
        EXPECT_EQ(log.find("tunnel's down"), std::string::npos) << engine->logTail();
        EXPECT_EQ(log.find("DOES NOT FIT"), std::string::npos) << engine->logTail();
    }
    EXPECT_NE(road.one->logTail(wholeLog).find("Too large for a tunnel frame"), std::string::npos);
}

} // namespace twoenginelarge
