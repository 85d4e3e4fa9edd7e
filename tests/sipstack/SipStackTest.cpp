#include "SipStackFixture.h"

#include "sipstack/KeepAliveMessage.h"
#include "sipstack/ShutdownMessage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace stacktest;
using looptest::loopback;
using looptest::RawTcpListener;
using looptest::RawUdp;
using sipstack::TransportType;

namespace {

class SipStackTest : public SipStackFixture {};

// The peer's datagram within the time, parsed; null when none came.
std::unique_ptr<SipMessage> receiveSip(RawUdp& peer, int ms = 2000)
{
    std::string datagram;
    if (!peer.receive(datagram, ms)) {
        return nullptr;
    }
    return SipMessage::make(datagram);
}

TEST_F(SipStackTest, HandsARequestUpWithItsSourceAndAnswersThroughItsTransaction)
{
    RawUdp peer;
    const std::string peerPort = std::to_string(peer.address().hport());
    // A sent-by that is not the source: received and rport tell where it came from.
    ASSERT_TRUE(peer.sendTo(stackAddress(), requestText("OPTIONS", "sip:bob@127.0.0.1",
                                                        "SIP/2.0/UDP 127.0.0.3:5999;rport;branch=z9hG4bK-in1")));

    std::unique_ptr<SipMessage> request = user.nextSip();
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->method(), sipstack::OPTIONS);
    EXPECT_EQ(request->topVia().param("received"), "127.0.0.1");
    EXPECT_EQ(request->topVia().param("rport"), peerPort);
    EXPECT_FALSE(request->isAbsorbedAck());

    stack->send(*sipstack::Helper::makeResponse(*request, 200));
    std::unique_ptr<SipMessage> answer = receiveSip(peer);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->statusCode(), 200);

    // A retransmission is absorbed and answered again from the transaction.
    ASSERT_TRUE(peer.sendTo(stackAddress(), requestText("OPTIONS", "sip:bob@127.0.0.1",
                                                        "SIP/2.0/UDP 127.0.0.3:5999;rport;branch=z9hG4bK-in1")));
    answer = receiveSip(peer);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->statusCode(), 200);
    EXPECT_EQ(user.next(200), nullptr);
}

TEST_F(SipStackTest, HandsTheUserAShutdownMessageLast)
{
    stack->shutdown();
    std::unique_ptr<Message> last = user.next();
    ASSERT_NE(last, nullptr);
    EXPECT_NE(dynamic_cast<sipstack::ShutdownMessage*>(last.get()), nullptr) << last->brief();

    RawUdp peer;
    ASSERT_TRUE(peer.sendTo(
        stackAddress(), requestText("OPTIONS", "sip:bob@127.0.0.1", "SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bK-late")));
    EXPECT_EQ(user.next(300), nullptr);
}

} // namespace
