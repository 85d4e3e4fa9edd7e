// The login layer driving the real login authenticator with scripted server messages.

#include "tunnel/base/ZrvClient.h"

#include "FakeTunnelConnection.h"
#include "LoginScript.h"
#include "support/ConfigEngine.h"
#include "support/TraceCapture.h"
#include "tunnel/base/TunnelConfig.h"
#include "util/Reactor.h"
#include "util/StringUtil.h"

#include <cctype>

#include <gtest/gtest.h>

using namespace tunneltest;

namespace {

// The layer is declared last because it holds pointers to the control and the connection, and so
// it is destroyed before them. The account is set before begin(), which already sends the hello,
// so each test starts with one frame written.
class ZrvClientTest : public ::testing::Test {
protected:
    ZrvClientTest()
    {
        setAccount(engine.config);
        TunnelConfig::cleanup();
        layer.begin();
    }
    ~ZrvClientTest() override { TunnelConfig::cleanup(); }

    // The payload of the last frame the layer wrote.
    std::string lastMessage() const
    {
        const std::string& frame = raw.sends.back();
        // A frame's header is 12 bytes, the 8 of "BYTES&&&" and a 4-byte big-endian payload
        // length; a shorter frame gives an empty string. At least one frame must have been sent.
        return frame.size() >= 12 ? frame.substr(12) : std::string();
    }

    testsupport::ConfigEngine engine;
    Reactor reactor;
    FakeTunnelConnection raw;
    RecordingControl control;
    ZrvClient layer{&control, &raw};
};

TEST_F(ZrvClientTest, LogsInWithByteFramesAndReportsOnce)
{
    EXPECT_EQ(raw.starts, 1);
    ASSERT_EQ(raw.sends.size(), 1u);
    EXPECT_EQ(raw.sends[0].substr(0, 12), "BYTES&&&" + bigEndian(static_cast<unsigned>(raw.sends[0].size() - 12), 4));
    EXPECT_EQ(lastMessage().substr(0, 8), "VD-im2\r\n");

    // The challenge arrives in two chunks.
    const std::string challengeFrame = byteFrame(challenge(engine.config.getServiceRealm()));
    // Five bytes end inside the "BYTES&&&" tag, so the layer has to keep an incomplete header
    // until the rest comes.
    raw.deliver(challengeFrame.substr(0, 5));
    raw.deliver(challengeFrame.substr(5));
    ASSERT_EQ(raw.sends.size(), 2u);
    EXPECT_EQ(lastMessage().substr(0, 4), "r1\r\n");
    // The line ends on both sides make this match the user id as a whole line, not as part of
    // another.
    EXPECT_NE(lastMessage().find("\r\n" + USER_ID + "\r\n"), std::string::npos);

    raw.deliver(byteFrame("VD-im-99"));
    EXPECT_EQ(raw.sends.back(), byteFrame("pn\r\n2\r\n"));
    EXPECT_TRUE(control.reports.empty());

    raw.deliver(byteFrame("VD-pn-99"));
    EXPECT_EQ(control.reports, (std::vector<std::string>{"authOkInZrv"}));
    EXPECT_FALSE(raw.reading) << "the next layer takes over a stopped connection";
}

TEST_F(ZrvClientTest, ARejectedLoginStopsTheConnectionAndReportsTheReason)
{
    raw.deliver(byteFrame("Rejected"));
    EXPECT_EQ(control.reports, (std::vector<std::string>{"authErrorInZrv VD_AUTH_REJECT"}));
    EXPECT_FALSE(raw.reading);
}

TEST_F(ZrvClientTest, TheEndOfTheLoginIsTheLastReportEvenWithMoreInTheSameChunk)
{
    // The server's next message already sits behind the rejection: no second outcome.
    raw.deliver(byteFrame("Rejected") + byteFrame("VD-pn-99"));
    EXPECT_EQ(control.reports, (std::vector<std::string>{"authErrorInZrv VD_AUTH_REJECT"}));
    // The connection may still hand over what it had read.
    raw.deliver(byteFrame("VD-pn-99"));
    EXPECT_EQ(control.reports.size(), 1u);
}

TEST_F(ZrvClientTest, ALossBeforeTheEndGoesToTheAttemptAndAReconnectRequestIsIgnored)
{
    // With the login still running, this call must not produce a report; the loss that follows is
    // passed up as the only one.
    layer.reconnectTcp();
    EXPECT_TRUE(control.reports.empty());
    raw.lose();
    EXPECT_EQ(control.reports, (std::vector<std::string>{"connIsDown TCP_LOST"}));
}

} // namespace

TEST_F(ZrvClientTest, TheChallengeResponseNeverReachesTheLog)
{
    testsupport::TraceCapture capture("ALL", "DEBUG");
    raw.deliver(byteFrame(challenge(engine.config.getServiceRealm())));
    std::vector<std::string> lines;
    StringUtil::split(lastMessage(), "\r\n", &lines);
    // The digest is the fifth line of the response; without this check a shorter message would be
    // read past its end.
    ASSERT_GT(lines.size(), 4u);
    const std::string response = lines[4];
    ASSERT_EQ(response.size(), 32u);
    // Neither as text nor in the hex dumps of the frame.
    const std::string responseHex =
        StringUtil::toHexString(reinterpret_cast<const unsigned char*>(response.data()), response.size());
    for (const std::string& line : capture.lines()) {
        EXPECT_EQ(line.find(response), std::string::npos) << line;
        // Keeping only hex digits, in lower case, joins up a dump whatever its spacing or letter
        // case: "35 6A" becomes "356a".
        std::string compact;
        for (char c : line)
            if (std::isxdigit(static_cast<unsigned char>(c)))
                compact += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Sixteen digits stand for the first 8 bytes of the digest, so a dump that breaks its rows
        // after 8 bytes is still caught.
        EXPECT_EQ(compact.find(responseHex.substr(0, 16)), std::string::npos) << line;
    }
    // Shows that the masked text was logged, so the loop did not pass merely for lack of output.
    EXPECT_TRUE(capture.contains("*****"));
}
