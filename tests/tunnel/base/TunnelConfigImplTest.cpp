/*
 * Checks how the shared tunnel settings are parsed from the configuration and turned into
 * parameter records for control and media tunnels. The settings object is created on first use and
 * keeps what it read, so a test writes the configuration first and then calls reread() to see the
 * new values. Control records are built from an address index and a port index; media records are
 * derived from the control record stored in the settings. The records are counted references, and
 * the tests give back the ones they obtain. Passwords and hashes are also checked against the
 * trace, where they must not appear.
 */
#include "tunnel/base/TunnelConfig.h"
#include "tunnel/base/TunnelParam.h"

#include "net/NetUtil.h"
#include "support/Base64Text.h"
#include "support/ConfigEngine.h"
#include "support/TempDir.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

namespace {

using testsupport::base64;

// Every test reads fresh settings from its own configuration.
class TunnelConfigImplTest : public ::testing::Test {
protected:
    // The body runs before engine is destroyed, so the settings go while their configuration still
    // exists.
    ~TunnelConfigImplTest() override { TunnelConfig::cleanup(); }

    // Drops the settings object and has a new one read the configuration. A pointer from an
    // earlier call must not be used afterwards.
    TunnelConfig* reread()
    {
        TunnelConfig::cleanup();
        return TunnelConfig::ifc();
    }

    testsupport::ConfigEngine engine;
};

std::string portsText(const std::vector<TunnelPort>& ports)
{
    std::string text;
    for (const TunnelPort& port : ports)
        text += (text.empty() ? "" : ",") + port.toString();
    return text;
}

} // namespace

TEST_F(TunnelConfigImplTest, ServerAddressesAndPorts)
{
    struct Case {
        std::string addresses;
        std::vector<std::string> parsed;
        std::string ports;
        std::string parsedPorts;
    };
    // An empty entry in the middle keeps its place, so the indices of later addresses do not
    // shift, while one at the end is dropped. Only a lower-case "true" switches TLS on: "443:TRUE"
    // and a bare "80" both give false. A third part, as in "8080:true:x", is ignored.
    const Case cases[] = {
        {"a,b", {"a", "b"}, "444:false,443:true", "444:false,443:true"},
        {"a,,b", {"a", "", "b"}, "443:TRUE", "443:false"},
        {"a,", {"a"}, "80", "80:false"},
        {"", {}, "8080:true:x", "8080:true"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(engine.config.setProxyServerAddresses(c.addresses));
        EXPECT_TRUE(engine.config.setProxyServerPorts(c.ports));
        TunnelConfig* settings = reread();
        EXPECT_EQ(settings->getProxyServerAddresses(), c.parsed) << c.addresses;
        EXPECT_EQ(portsText(settings->getProxyServerPorts()), c.parsedPorts) << c.ports;
    }
}

TEST_F(TunnelConfigImplTest, HttpProxyAddressSplit)
{
    struct Case {
        std::string configured;
        std::string host;
        int port;
    };
    const Case cases[] = {
        {"http://proxy.lan:8080", "proxy.lan", 8080},
        {"HTTP://proxy.lan:8080", "HTTP", 80}, // the scheme is trimmed only as written in lower case
        {":0", "", 0},
        {"proxy.lan", "", 0},
        {"proxy.lan:", "proxy.lan", 80},
        {"proxy.lan:abc", "proxy.lan", 80},
        {"proxy.lan:0", "proxy.lan", 80},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(engine.config.setHttpProxyAddress(c.configured));
        TunnelConfig* settings = reread();
        EXPECT_EQ(settings->getHttpProxyAddress(), c.host) << c.configured;
        EXPECT_EQ(settings->getHttpProxyPort(), c.port) << c.configured;
    }
}

TEST_F(TunnelConfigImplTest, RereadKeepsNothingOfTheEarlierProxy)
{
    EXPECT_TRUE(engine.config.setHttpProxyAddress("proxy.lan:3128"));
    TunnelConfig* settings = reread();
    ASSERT_EQ(settings->getHttpProxyPort(), 3128);
    EXPECT_TRUE(engine.config.setHttpProxyAddress(":0"));
    // Reads again into the same object, unlike reread(). ":0" sets no proxy, so the old host and
    // port 3128 would stay if readConfig() did not clear them first.
    settings->readConfig();
    EXPECT_EQ(settings->getHttpProxyAddress(), "");
    EXPECT_EQ(settings->getHttpProxyPort(), 0);
}

TEST_F(TunnelConfigImplTest, NtlmIdentityFromTheCredentials)
{
    struct Case {
        std::string decoded;
        std::string domain;
        std::string user;
        std::string password;
    };
    // One slash separates domain and user, but with two, as in "a/b/ann", the name stays whole and
    // the domain empty. Without a colon nothing is taken over, not even the user.
    const Case cases[] = {
        {"corp/ann:s3cret", "corp", "ann", "s3cret"}, {"ann:s3cret", "", "ann", "s3cret"}, {"ann", "", "", ""},
        {"ann:s3:cret", "", "ann", "s3:cret"}, // only the first colon separates
        {"a/b/ann:s3cret", "", "a/b/ann", "s3cret"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(engine.config.setHttpProxyCredentials(base64(c.decoded)));
        // Started before the settings are read, since the reading itself writes the lines that are
        // checked below.
        testsupport::TraceCapture capture("ALL", "DEBUG");
        TunnelConfig* settings = reread();
        EXPECT_EQ(settings->getHttpProxyDomain(), c.domain) << c.decoded;
        EXPECT_EQ(settings->getHttpProxyUserId(), c.user) << c.decoded;
        EXPECT_EQ(settings->getHttpProxyPassword(), c.password) << c.decoded;
        EXPECT_EQ(settings->getHttpProxyHost(), NetUtil::getHostName());
        EXPECT_EQ(settings->getHttpProxyAuthCredentials(), base64(c.decoded));
        for (const std::string& line : capture.lines()) {
            // An empty password would be found in every line, at position 0, so the cases without
            // one search for "s3cret" instead.
            EXPECT_EQ(line.find(c.password.empty() ? "s3cret" : c.password), std::string::npos) << line;
            EXPECT_EQ(line.find(base64(c.decoded)), std::string::npos) << line;
        }
        EXPECT_TRUE(capture.contains("pwd = *****"));
    }
}

TEST_F(TunnelConfigImplTest, KeepAliveIsClampedAndWrittenBackOnlyWhenOutOfRange)
{
    struct Case {
        int configured;
        int stored;
    };
    // 50 is raised to 100 and 400000 lowered to 300000, and both end up in the configuration
    // itself, which is what the check reads. 30000 lies inside the range and stays.
    for (const Case& c : {Case{50, 100}, Case{400000, 300000}, Case{30000, 30000}}) {
        EXPECT_TRUE(engine.config.setKeepAliveInterval(c.configured));
        reread();
        EXPECT_EQ(engine.config.getKeepAliveInterval(), c.stored) << c.configured;
    }
}

TEST_F(TunnelConfigImplTest, SendBufferSizes)
{
    TunnelConfig* settings = reread();
    struct Case {
        int bitRate;
        int bytes;
    };
    // With 200 and 2 the sizes follow bitRate * 200 / 8 * 2 + 240: 64 gives 3200 + 240 = 3440. For
    // 256 that sum is 13040 but 13039 is expected, so a rewrite in plain integers would fail here.
    for (const Case& c : {Case{64, 3440}, Case{128, 6640}, Case{2048, 102640}, Case{256, 13039}})
        EXPECT_EQ(settings->convertBitRateToBufferSize(c.bitRate, 200, 2), c.bytes) << c.bitRate;

    // The settings are not read again after this, so the bit rate is fetched when the size is
    // asked for. The rate 2 gives 440, which is the sum above for a rate of 4, and 5000 gives the
    // size for 2048: the rate is limited at both ends.
    EXPECT_TRUE(engine.config.setAudioBitRate(2));
    EXPECT_EQ(settings->getSendBufferSize("audio"), 440);
    EXPECT_TRUE(engine.config.setAudioBitRate(5000));
    EXPECT_EQ(settings->getSendBufferSize("audio"), 102640);
    EXPECT_TRUE(engine.config.setVideoBitRate(-1));
    EXPECT_EQ(settings->getSendBufferSize("video"), -1);
    // A tunnel name that has no bit rate setting gives -1, the same answer as a negative rate.
    EXPECT_EQ(settings->getSendBufferSize("data"), -1);
}

TEST_F(TunnelConfigImplTest, ControlRecordsOutOfRangeIndicesLeaveHostOrPortEmpty)
{
    EXPECT_TRUE(engine.config.setProxyServerAddresses("a1,a2"));
    EXPECT_TRUE(engine.config.setProxyServerPorts("444:false,443:true"));
    EXPECT_TRUE(engine.config.setHttpProxyAddress("proxy.lan:3128"));
    TunnelConfig* settings = reread();

    // The first index picks the address and the second the port, both from 0, so (1, 1) is "a2"
    // with "443:true". The proxy is copied into the record too.
    TunnelParam* param = settings->createControlParam(1, 1);
    EXPECT_EQ(param->toString(), "ZRV at a2:443 HTTP-PRX at proxy.lan:3128, max tcp-wait is 2");
    EXPECT_TRUE(param->useSsl);
    EXPECT_EQ(param->encryptionMode, NO_ENCRYPTION); // TLS, but encryption not enabled
    derefParam(param);

    // Only two addresses and two ports are configured, so both indices are too high. The record is
    // still created and has to be given back like any other.
    param = settings->createControlParam(5, 7);
    EXPECT_EQ(param->serverAddress, "");
    EXPECT_EQ(param->serverPort, 0);
    EXPECT_FALSE(param->useSsl);
    derefParam(param);
}

TEST_F(TunnelConfigImplTest, MediaRecordsExistOnlyWhileAControlRecordIsStored)
{
    EXPECT_TRUE(engine.config.setProxyServerAddresses("a1"));
    EXPECT_TRUE(engine.config.setProxyServerPorts("443:true"));
    TunnelConfig* settings = reread();
    EXPECT_EQ(settings->createMediaParam(), nullptr);

    TunnelParam* control = settings->createControlParam(0, 0);
    // Creating a control record does not store it; only setTunnelParam() does, so there is still
    // nothing to derive a media record from.
    TunnelParam* media = settings->createMediaParam();
    EXPECT_EQ(media, nullptr);

    // A media record offered as the control tunnel's is ignored.
    TunnelParam* stray = new TunnelParam();
    stray->setIsControlTunnel(false);
    settings->setTunnelParam(stray);
    EXPECT_EQ(settings->createMediaParam(), nullptr);
    derefParam(stray);

    settings->setTunnelParam(control);
    media = settings->createMediaParam();
    ASSERT_NE(media, nullptr);
    EXPECT_TRUE(media->isMediaTunnel());
    EXPECT_EQ(media->serverAddress, "a1");
    derefParam(media);

    // Null clears the stored record. The settings give up their reference here, so the
    // derefParam() after it is the last one and sets control to null.
    settings->setTunnelParam(nullptr);
    EXPECT_EQ(settings->createMediaParam(), nullptr);
    derefParam(control);
    EXPECT_EQ(control, nullptr); // the settings let go of their reference
}

TEST(TunnelConfigEncryption, TlsPortsUseTheEncryptionModesWhenEncryptionIsEnabled)
{
    testsupport::TempDir dir;
    // The file has to be there before the engine is built on its directory. This test stands
    // outside the fixture for that reason and cleans up the settings itself.
    dir.write("vdclient.cfg", "[Tunnel]\nenableSslEncryption=true\nproxyServerAddresses=a1\n"
                              "proxyServerPorts=443:true,444:false\n");
    testsupport::ConfigEngine engine(dir.str());
    TunnelConfig* settings = TunnelConfig::ifc();

    TunnelParam* tls = settings->createControlParam(0, 0);
    TunnelParam* plain = settings->createControlParam(0, 1);
    // The port with TLS gets the slow mode for the control tunnel, and the media record derived
    // from it gets the fast one. The port without TLS stays unencrypted although encryption is
    // enabled.
    EXPECT_EQ(tls->encryptionMode, SLOW_ENCRYPTION);
    EXPECT_EQ(plain->encryptionMode, NO_ENCRYPTION);
    settings->setTunnelParam(tls);
    TunnelParam* media = settings->createMediaParam();
    EXPECT_EQ(media->encryptionMode, FAST_ENCRYPTION);
    derefParam(media);
    derefParam(plain);
    derefParam(tls);
    TunnelConfig::cleanup();
}

TEST_F(TunnelConfigImplTest, PasswordHashReplacesTheClearPassword)
{
    EXPECT_TRUE(engine.config.setUserPassword("secret"));
    TunnelConfig* settings = reread();
    testsupport::TraceCapture capture("ALL", "DEBUG");
    settings->setUserPasswordHash("0123456789abcdef0123456789abcdef");
    EXPECT_EQ(engine.config.getUserPasswordHash(), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(engine.config.getUserPassword(), "");
    EXPECT_TRUE(capture.contains("Set hash *****"));
    // The hash is this half written twice, so the check also catches a line that shows only part
    // of it.
    EXPECT_FALSE(capture.contains("0123456789abcdef"));
}

TEST_F(TunnelConfigImplTest, CleanupMakesTheNextSettingsReadAgain)
{
    EXPECT_TRUE(engine.config.setProxyServerAddresses("first"));
    TunnelConfig* before = reread();
    ASSERT_EQ(before->getProxyServerAddresses(), std::vector<std::string>{"first"});
    EXPECT_TRUE(engine.config.setProxyServerAddresses("second"));
    // The configuration already says "second", but the settings read "first" when they were
    // created. After the cleanup, before is no longer usable and ifc() builds a new object.
    TunnelConfig::cleanup();
    EXPECT_EQ(TunnelConfig::ifc()->getProxyServerAddresses(), std::vector<std::string>{"second"});
}
