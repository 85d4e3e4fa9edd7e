// A request that fits into the tunnels but, once the service and the far engine added their Vias,
// no longer into one UDP datagram to the softphone: the far engine answers it 513, and the
// sender hears that answer, as a transaction that ended.

#include "sip/peer/HandPhone.h"
#include "sip/peer/TwoEngineRoad.h"
#include "sipstack/SipMessage.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace twoenginedatagram {

using sippeer::HandPhone;
using twoengine::TwoEngineRoad;

// dave's MESSAGE to carol with a body of the size given, sent to his engine's SIP port.
std::string messageToCarol(const HandPhone& dave, const std::string& callId, std::size_t body)
{
    const std::string own = "127.0.0.1:" + std::to_string(dave.port());
    return "MESSAGE sip:carol@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP " + own + ";branch=z9hG4bK-" + callId +
           ";rport\r\nMax-Forwards: 70\r\nFrom: <sip:dave@127.0.0.1>;tag=dave\r\nTo: <sip:carol@127.0.0.1>\r\nCall-ID: " +
           callId + "\r\nCSeq: 1 MESSAGE\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body) +
           "\r\n\r\n" + std::string(body, 'm');
}

// dave (engine one) sends carol (engine two) a MESSAGE that crosses both tunnels but, with the
// Vias of the service and of engine two, would pass what one datagram to carol carries. dave hears
// 513 from engine two; carol gets nothing of it; a small MESSAGE after it still reaches her.
TEST(TwoEngineDatagramLimitPeer, ARequestTooLargeForTheLastDatagramIsAnswered513)
{
    TwoEngineRoad road;
    ASSERT_TRUE(road.serviceReady) << road.service.log();
    ASSERT_TRUE(road.enginesStarted()) << road.report();
    HandPhone dave;
    HandPhone carol;
    ASSERT_TRUE(road.registersDaveAndCarol(dave.port(), carol.port())) << road.report();

    // Engine one adds about 115 bytes (its Via, dave's received and rport), the service about
    // 105 (its Via and user header, which engine two takes away again), engine two its Via: the
    // 65,507 bytes of a datagram are passed at carol's engine only, while the service's frame to
    // it (65,535 bytes at most) still holds the text.
    const std::string large = messageToCarol(dave, "large", 65265 - messageToCarol(dave, "large", 0).size());
    dave.sendTo(road.one->sipPort(), large);
    const std::unique_ptr<sipstack::SipMessage> refused = dave.receive();
    ASSERT_NE(refused, nullptr) << road.report();
    EXPECT_EQ(refused->statusCode(), 513) << road.report();
    EXPECT_EQ(refused->callId(), "large");
    EXPECT_EQ(carol.receive(0.5), nullptr);
    EXPECT_NE(road.two->logTail(1 << 24).find("Too large for a UDP datagram, answering 513"), std::string::npos)
        << road.two->logTail();

    dave.sendTo(road.one->sipPort(), messageToCarol(dave, "small", 10));
    const std::unique_ptr<sipstack::SipMessage> atCarol = carol.receive();
    ASSERT_NE(atCarol, nullptr) << road.report();
    EXPECT_EQ(atCarol->callId(), "small");
}

} // namespace twoenginedatagram
