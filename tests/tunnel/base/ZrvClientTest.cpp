// The login layer driving the real login authenticator with scripted server messages.

#include "tunnel/base/ZrvClient.h"

#include "FakeTunnelConnection.h"
#include "LoginScript.h"
#include "support/ConfigEngine.h"
#include "tunnel/base/TunnelConfig.h"
#include "util/Reactor.h"

#include <gtest/gtest.h>

using namespace tunneltest;

namespace {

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
    raw.deliver(challengeFrame.substr(0, 5));
    raw.deliver(challengeFrame.substr(5));
    ASSERT_EQ(raw.sends.size(), 2u);
    EXPECT_EQ(lastMessage().substr(0, 4), "r1\r\n");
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

TEST_F(ZrvClientTest, ALossBeforeTheEndGoesToTheAttemptAndAReconnectRequestIsIgnored)
{
    layer.reconnectTcp();
    EXPECT_TRUE(control.reports.empty());
    raw.lose();
    EXPECT_EQ(control.reports, (std::vector<std::string>{"connIsDown TCP_LOST"}));
}

} // namespace
