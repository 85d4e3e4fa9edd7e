// A forwarding transaction toward the softphone on a road with a fake control tunnel: what the
// stack cannot send ends the service's request with an answer of its own.

#include "sip/ProxyRoad.h"
#include "sip/RequestMap.h"
#include "sip/TunnelledRoad.h"
#include "sipstack/Helper.h"
#include "sipstack/SipMessage.h"
#include "support/ReactorLoop.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

namespace clienttransactiontest {

// The service's MESSAGE for the phone with a body of the size given.
std::string largeFromService(const siptest::ProxyRoad& road, const std::string& callId, std::size_t body)
{
    return "MESSAGE sip:alice@" + road.phone.hostPort() + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
           std::to_string(road.server.port()) + ";branch=z9hG4bK-" + callId +
           "\r\nFrom: <sip:bob@example.com>;tag=b1\r\nTo: <sip:alice@example.com>\r\nCall-ID: " + callId +
           "\r\nCSeq: 7 MESSAGE\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body) +
           "\r\n\r\n" + std::string(body, 'm');
}

// The request of the Call-ID as the phone gets it on the wire, answered 200; empty when it did
// not come.
std::string atPhoneAnswered(siptest::ProxyRoad& road, const std::string& callId)
{
    for (std::string raw = road.phone.receiveRaw(road.engine.reactor); !raw.empty();
         raw = road.phone.receiveRaw(road.engine.reactor)) {
        const auto message = sipstack::SipMessage::make(raw);
        if (message != nullptr && message->isRequest() && message->callId() == callId) {
            road.phone.sendTo(road.proxy->getSipPort(), sipstack::Helper::makeResponse(*message, 200)->encode());
            return raw;
        }
    }
    return {};
}

// The final answer to the Call-ID's request that went back through the tunnel, once there.
std::unique_ptr<sipstack::SipMessage> finalThroughTunnel(siptest::TunnelledRoad& tunnelled, const std::string& callId)
{
    std::unique_ptr<sipstack::SipMessage> last;
    testsupport::runUntil(tunnelled.road.engine.reactor, [&] {
        for (const auto& sent : tunnelled.tunnel.sent) {
            auto message = sipstack::SipMessage::make(sent.text);
            if (message != nullptr && message->isResponse() && message->statusCode() >= 200 &&
                message->callId() == callId) {
                last = std::move(message);
                return true;
            }
        }
        return false;
    });
    return last;
}

} // namespace clienttransactiontest

// A request from the service that the proxy's Via makes too large for one UDP datagram cannot
// reach the softphone: the service hears 513 through the tunnel and the transaction ends. One
// that fills a datagram exactly still goes.
TEST(ProxyClientTransaction, AServiceRequestTooLargeForADatagramIsAnswered513)
{
    testsupport::TraceCapture log("SIP", "WARNING");
    siptest::TunnelledRoad tunnelled;
    siptest::ProxyRoad& road = tunnelled.road;
    // Call-IDs, branches and Content-Lengths of equal length: the text grows with the body alone.
    road.proxy->receiveSip(clienttransactiontest::largeFromService(road, "probe", 10000));
    const std::string probe = clienttransactiontest::atPhoneAnswered(road, "probe");
    ASSERT_FALSE(probe.empty());
    const std::size_t fills = 10000 + 65507 - probe.size();
    road.proxy->receiveSip(clienttransactiontest::largeFromService(road, "fills", fills));
    EXPECT_EQ(clienttransactiontest::atPhoneAnswered(road, "fills").size(), 65507u);

    road.proxy->receiveSip(clienttransactiontest::largeFromService(road, "over1", fills + 1));
    const auto answer = clienttransactiontest::finalThroughTunnel(tunnelled, "over1");
    ASSERT_NE(answer, nullptr) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(answer->statusCode(), 513);
    EXPECT_EQ(answer->callId(), "over1");
    EXPECT_TRUE(log.contains("Too large for a UDP datagram, answering 513"));
}
