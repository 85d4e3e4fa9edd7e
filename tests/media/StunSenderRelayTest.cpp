// A sender on a relay of the tunnel service: the answer to a check sent to the pseudo address
// comes named by the partner's relay address, and is taken as coming from the pseudo address;
// every other answer must still come from where its check went.

#include "media/StunMediaHarness.h"
#include "media/StunSender.h"
#include "media/StunnedRtpSession.h"
#include "stun/StunBytes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using mediatest::LoopbackPeer;

// A Binding success answering the request, with a mapped address.
std::string answerTo(const std::string& request)
{
    return stuntest::message(0x0101, stuntest::attr(0x0001, stuntest::addressValue(4242, 0x7f000001u)),
                             request.substr(4, 16));
}

class StunSenderRelayTest : public ::testing::Test, public mediatest::StunMediaHarness {
protected:
    // The first datagram that reached the peer.
    std::string firstAt(const LoopbackPeer& peer)
    {
        std::string got;
        (void)pump([&] {
            for (const auto& bytes : peer.receivedBytes())
                if (got.empty())
                    got = bytes;
            return !got.empty();
        });
        return got;
    }

    // Outlive the session: it withdraws their probes when it goes.
    stuntest::ProbeRecorder toPseudo;
    stuntest::ProbeRecorder toElsewhere;
    mediatest::RecordingOwner owner;
    LoopbackPeer pseudo;
    LoopbackPeer partner;
    LoopbackPeer elsewhere;
};

TEST_F(StunSenderRelayTest, OnlyTheAnswerToAPseudoAddressedCheckMayComeFromElsewhere)
{
    mediatest::SessionPtr<StunnedRtpSession> session(
        new StunnedRtpSession("audio", &owner, "call-1", nullptr, nullptr, settings));
    session->disableGathering();
    session->init();
    StunSender* sender = session->publicRtpSender();
    ASSERT_NE(sender, nullptr);
    sender->answersComeThroughRelay(pseudo.address());
    (void)sender->probe(&toPseudo, "peer:me", "", pseudo.address(), 1000, false);
    (void)sender->probe(&toElsewhere, "peer:me", "", elsewhere.address(), 1000, false);
    const std::string checkToPseudo = firstAt(pseudo);
    const std::string checkElsewhere = firstAt(elsewhere);
    ASSERT_FALSE(checkToPseudo.empty());
    ASSERT_FALSE(checkElsewhere.empty());

    const int port = static_cast<int>(sender->getLocalPort());
    partner.sendTo(port, answerTo(checkElsewhere));
    partner.sendTo(port, answerTo(checkToPseudo));
    ASSERT_TRUE(pump([this] { return toPseudo.calls > 0; }));
    EXPECT_TRUE(toPseudo.succeeded);
    testsupport::runFor(reactor, 0.05);
    EXPECT_EQ(toElsewhere.calls, 0);
    close(session);
}

} // namespace
