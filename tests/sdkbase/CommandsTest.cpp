#include "sdk/base/Commands.h"

#include "sdk/core/Config.h"
#include "sdk/core/ConfigListener.h"
#include "sip/SipManager.h"
#include "support/ConfigEngine.h"
#include "support/TempDir.h"
#include "support/TraceCapture.h"
#include "tunnel/ControlTunnelListener.h"
#include "tunnel/TunnelMgr.h"
#include "tunnel/base/TunnelConfig.h"
#include "util/Base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// The digest computed by OpenSSL, independently of the engine's own MD5.
std::string md5Hex(const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < length; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

// Records every announcement.
class RecordingListener : public ConfigListener {
public:
    void onConfigChanged(unsigned mask) override { masks.push_back(mask); }
    unsigned getConfigParamMask() override { return 0xFFFFFFFF; }
    std::vector<unsigned> masks;
};

// Points HOME, where the browser's proxy settings are looked for, elsewhere for one test.
class HomeDirectory {
public:
    explicit HomeDirectory(const std::string& dir)
    {
        if (const char* home = std::getenv("HOME")) {
            previous = home;
        }
        setenv("HOME", dir.c_str(), 1);
    }
    ~HomeDirectory()
    {
        if (previous) {
            setenv("HOME", previous->c_str(), 1);
        } else {
            unsetenv("HOME");
        }
    }
    HomeDirectory(const HomeDirectory&) = delete;
    HomeDirectory& operator=(const HomeDirectory&) = delete;

private:
    std::optional<std::string> previous;
};

class CommandsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        config = std::make_unique<Config>(false);
        ASSERT_TRUE(config->initializeConfig(dir.str()));
        config->addListener(&listener);
        commands = std::make_unique<Commands>(config.get());
    }
    void TearDown() override
    {
        config->removeListener(&listener);
        commands.reset();
        config.reset();
    }

    std::string configFile() const { return dir.file("vdclient.cfg"); }
    // Forgets the file, so that the next save shows. The file is looked at once the store's
    // writer has written what it was handed.
    void forgetFile()
    {
        config->waitForSaved();
        std::filesystem::remove(configFile());
    }
    bool saved() const
    {
        config->waitForSaved();
        return std::filesystem::exists(configFile());
    }
    // What a fresh store reads back from the file.
    template <class Value>
    Value reread(std::function<Value(const Config&)> get) const
    {
        config->waitForSaved();
        Config fresh(false);
        EXPECT_TRUE(fresh.initializeConfig(dir.str()));
        return get(fresh);
    }

    testsupport::TempDir dir;
    std::unique_ptr<Config> config;
    std::unique_ptr<Commands> commands;
    RecordingListener listener;
    std::string reply;
};

// One single-value setter: a different value is stored, saved and announced; the same value
// again is ignored, neither saved nor announced.
struct SetterCase {
    const char* name;
    std::function<int(Commands&, std::string&)> setNew;
    std::function<bool(const Config&)> holdsNew;
    unsigned announced;
};

TEST_F(CommandsTest, SingleValueSettersSaveAnnounceAndIgnoreRepeats)
{
    const std::vector<SetterCase> cases = {
        {"sip port", [](Commands& c, std::string& r) { return c.setSipPort(5070, r); },
         [](const Config& c) { return c.getLocalSipPort() == 5070; }, CP_LOCAL_SIP_PORT},
        {"always tunnel media", [](Commands& c, std::string& r) { return c.setAlwaysTunnelMedia(1, r); },
         [](const Config& c) { return c.getAlwaysTunnelMedia(); }, CP_ALWAYS_TUNNEL_MEDIA},
        {"signalling mode", [](Commands& c, std::string& r) { return c.setSignalingMode("tcp", r); },
         [](const Config& c) { return c.getSignalingMode() == "tcp"; }, CP_SIGNALING_MODE},
        {"local address", [](Commands& c, std::string& r) { return c.setLocalIPAddress("10.1.2.3", r); },
         [](const Config& c) { return c.getLocalAddress() == "10.1.2.3"; }, CP_LOCAL_ADDRESS},
        {"media address", [](Commands& c, std::string& r) { return c.setLocalMediaAddress("10.9.9.9", r); },
         [](const Config& c) { return c.getLocalMediaAddress() == "10.9.9.9"; }, 0},
        {"stun servers", [](Commands& c, std::string& r) { return c.setStunServers("s1:3478,s2", r); },
         [](const Config& c) { return c.getStunServers() == "s1:3478,s2"; }, CP_STUN_SERVERS},
        {"turn servers", [](Commands& c, std::string& r) { return c.setTurnServers("t1", r); },
         [](const Config& c) { return c.getTurnServers() == "t1"; }, CP_TURN_SERVERS},
        {"ice", [](Commands& c, std::string& r) { return c.setIceEnabled(5, r); },
         [](const Config& c) { return c.getIceEnabled(); }, 0},
        {"stun media", [](Commands& c, std::string& r) { return c.setStunEnabled(1, r); },
         [](const Config& c) { return c.enableStunMedia(); }, 0},
        {"turn media", [](Commands& c, std::string& r) { return c.setTurnEnabled(1, r); },
         [](const Config& c) { return c.enableTurnMedia(); }, 0},
        {"multi on video", [](Commands& c, std::string& r) { return c.setEnableMultiOnVideo(1, r); },
         [](const Config& c) { return c.getEnableMultiOnVideo(); }, 0},
        {"tunnel servers",
         [](Commands& c, std::string& r) { return c.setProxyServerAddresses("a.example,b.example", r); },
         [](const Config& c) { return c.getProxyServerAddresses() == "a.example,b.example"; },
         CP_PROXY_SERVER_ADDRESSES},
        {"service mode", [](Commands& c, std::string& r) { return c.setServiceMode(true, r); },
         [](const Config& c) { return c.getClientLocked(); }, CP_CLIENT_LOCKED},
        {"h323 port", [](Commands& c, std::string& r) { return c.setH323Port(1820, r); },
         [](const Config& c) { return c.getLocalH323Port() == 1820; }, CP_LOCAL_H323_PORT},
    };
    for (const SetterCase& setter : cases) {
        SCOPED_TRACE(setter.name);
        forgetFile();
        listener.masks.clear();
        EXPECT_EQ(setter.setNew(*commands, reply), 1);
        EXPECT_EQ(reply, "set succeeded");
        EXPECT_TRUE(setter.holdsNew(*config));
        EXPECT_TRUE(saved());
        EXPECT_TRUE(reread<bool>(setter.holdsNew));
        EXPECT_EQ(listener.masks, setter.announced ? std::vector<unsigned>{setter.announced} : std::vector<unsigned>{});

        forgetFile();
        listener.masks.clear();
        EXPECT_EQ(setter.setNew(*commands, reply), 1);
        EXPECT_EQ(reply, "set ignored (no changes)");
        EXPECT_FALSE(saved());
        EXPECT_TRUE(listener.masks.empty());
    }
}

// TURN credentials live for the session only, and the answer says so: nothing reaches the file.
TEST_F(CommandsTest, TurnCredentialsAreKeptForTheSessionOnlyAndTheAnswerSaysSo)
{
    forgetFile();
    EXPECT_EQ(commands->setTurnCredentials("tu", "tr", "pw", reply), 1);
    EXPECT_EQ(reply, "set succeeded (for this session only: TURN credentials are not saved)");
    EXPECT_EQ(config->getTurnUser(), "tu");
    EXPECT_EQ(config->getTurnRealm(), "tr");
    EXPECT_FALSE(saved());
    EXPECT_EQ(reread<std::string>([](const Config& c) { return c.getTurnRealm(); }), config->getServiceRealm());
}

// A refused local address is answered with the reason, not a bare "set failed".
TEST_F(CommandsTest, ARefusedLocalAddressSaysItIsNoAddress)
{
    for (const char* address : {"999.1.1.1", "10.1.2", "a.b.c.d"}) {
        SCOPED_TRACE(address);
        EXPECT_EQ(commands->setLocalIPAddress(address, reply), 0);
        EXPECT_EQ(reply,
                  std::string("set failed, '") + address + "' is not an IPv4 address (four numbers from 0 to 255)");
    }
    EXPECT_EQ(commands->setLocalIPAddress("10.1.2.3", reply), 1);
    EXPECT_EQ(reply, "set succeeded");
}

TEST_F(CommandsTest, RefusedValuesFailAndChangeNothing)
{
    const std::vector<std::pair<const char*, std::function<int(Commands&, std::string&)>>> refused = {
        {"port above range", [](Commands& c, std::string& r) { return c.setSipPort(70000, r); }},
        {"negative port", [](Commands& c, std::string& r) { return c.setSipPort(-1, r); }},
        {"ras port", [](Commands& c, std::string& r) { return c.setRasPort(65536, r); }},
        {"address", [](Commands& c, std::string& r) { return c.setLocalIPAddress("a.b.c.d", r); }},
        {"empty media address", [](Commands& c, std::string& r) { return c.setLocalMediaAddress("", r); }},
        // Values a line of the file cannot hold.
        {"long user id", [](Commands& c, std::string& r) { return c.setUser(std::string(100 * 1024, 'u'), "pw", r); }},
        {"long proxy password",
         [](Commands& c, std::string& r) { return c.setHttpProxyCredentials("bob", std::string(20000, 'p'), r); }},
        {"stun servers with a line feed",
         [](Commands& c, std::string& r) { return c.setStunServers("s1\n[Client]\nlocked=true", r); }},
        {"log groups with a line feed", [](Commands& c, std::string& r) { return c.setLogGroups("SIP\nCALL", r); }},
        {"proxy URL with credentials",
         [](Commands& c, std::string& r) { return c.setHttpProxyAddress("http://bob:secret@proxy.example:3128", r); }},
        {"PAC URL with credentials",
         [](Commands& c, std::string& r) { return c.setHttpProxyPAC("http://bob:secret@pac.example/proxy.pac", r); }},
        // Values that reading the file would give back changed: their blanks or CR at the end cut.
        // A user id kept as "bob " would come back as "bob", and the hash of "bob " no longer
        // logs it in.
        {"user id ending in a space", [](Commands& c, std::string& r) { return c.setUser("bob ", "pw", r); }},
        {"tunnel servers ending in a tab",
         [](Commands& c, std::string& r) { return c.setProxyServerAddresses("a.example\t", r); }},
        {"PAC URL ending in a CR",
         [](Commands& c, std::string& r) { return c.setHttpProxyPAC("http://pac.example/proxy.pac\r", r); }},
        {"local address ending in a space",
         [](Commands& c, std::string& r) { return c.setLocalIPAddress("10.1.2.3 ", r); }},
        {"log groups ending in a space", [](Commands& c, std::string& r) { return c.setLogGroups("SIP ", r); }},
    };
    commands->setLocalMediaAddress("10.0.0.1", reply);
    for (const auto& [name, set] : refused) {
        SCOPED_TRACE(name);
        unsigned sipPort = config->getLocalSipPort();
        listener.masks.clear();
        forgetFile();
        EXPECT_EQ(set(*commands, reply), 0);
        // The local address says why; the rest keep the bare words.
        if (std::string(name).find("address") != std::string::npos &&
            std::string(name).find("media") == std::string::npos)
            EXPECT_EQ(reply.rfind("set failed, '", 0), 0u) << reply;
        else
            EXPECT_EQ(reply, "set failed");
        EXPECT_EQ(config->getLocalSipPort(), sipPort);
        EXPECT_TRUE(listener.masks.empty());
        EXPECT_FALSE(saved());
    }
    EXPECT_EQ(config->getLocalAddress(), "");
    EXPECT_EQ(config->getLocalAddressAsInt(), 0u);
    EXPECT_EQ(config->getLocalMediaAddress(), "10.0.0.1");
    EXPECT_EQ(config->getUserId(), "");
    EXPECT_EQ(config->getUserPasswordHash(), "");
    EXPECT_EQ(config->getHttpProxyCredentials(), "");
    EXPECT_EQ(config->getStunServers(), "");
    EXPECT_EQ(config->getLogGroupsInclude(), "");
    EXPECT_EQ(config->getHttpProxyAddress(), ":0");
    EXPECT_EQ(config->getProxyServerAddresses(), "");
    EXPECT_EQ(config->getProxyAutoConfigUrl(), "");
}

// What a command accepts is what a restart reads back: a cleared text stands for the setting's
// default, in memory as in the file.
TEST_F(CommandsTest, AcceptedValuesReadTheSameAfterARestart)
{
    using Getter = std::function<std::string(const Config&)>;
    struct Case {
        const char* name;
        std::function<void(Commands&, std::string&)> set;
        Getter get;
        const char* held;
    };
    const Getter proxy = [](const Config& c) { return c.getHttpProxyAddress(); };
    const std::vector<Case> cases = {
        {"proxy address cleared with -",
         [](Commands& c, std::string& r) {
             c.setHttpProxyAddress("proxy.example:8080", r);
             c.setHttpProxyAddress("-", r);
         },
         proxy, ":0"},
        {"proxy address cleared by direct",
         [](Commands& c, std::string& r) {
             c.setHttpProxyAddress("proxy.example:8080", r);
             c.setHttpProxyDirect(r);
         },
         proxy, ":0"},
        {"proxy address with a CR at its end",
         [](Commands& c, std::string& r) { c.setHttpProxyAddress("proxy.example:3128\r", r); }, proxy,
         "proxy.example:3128"},
        {"PAC URL cleared with -",
         [](Commands& c, std::string& r) {
             c.setHttpProxyPAC("http://pac.example/proxy.pac", r);
             c.setHttpProxyPAC("-", r);
         },
         [](const Config& c) { return c.getProxyAutoConfigUrl(); }, ""},
        {"signalling mode cleared",
         [](Commands& c, std::string& r) {
             c.setSignalingMode("tcp", r);
             c.setSignalingMode("", r);
         },
         [](const Config& c) { return c.getSignalingMode(); }, "auto"},
        {"STUN servers cleared",
         [](Commands& c, std::string& r) {
             c.setStunServers("s1:3478", r);
             c.setStunServers("", r);
         },
         [](const Config& c) { return c.getStunServers(); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.set(*commands, reply);
        EXPECT_EQ(reply, "set succeeded");
        EXPECT_EQ(c.get(*config), c.held);
        config->writeConfigFile();
        EXPECT_EQ(reread(c.get), c.held);
    }
}

// User information in a proxy URL is refused: it was stored as the host "user" with port 80,
// and its password reached the log.
TEST_F(CommandsTest, ProxyUrlsWithCredentialsAreRefusedAndNeverLogged)
{
    testsupport::TraceCapture log;
    commands->setHttpProxyAddress("proxy.example:8080", reply);
    for (const char* url : {"http://bob:secret@proxy.example:3128", "bob:secret@proxy.example", "http://bob@proxy"}) {
        SCOPED_TRACE(url);
        listener.masks.clear();
        EXPECT_EQ(commands->setHttpProxyAddress(url, reply), 0);
        EXPECT_EQ(reply, "set failed");
        EXPECT_EQ(config->getHttpProxyAddress(), "proxy.example:8080");
        EXPECT_TRUE(listener.masks.empty());
    }
    EXPECT_TRUE(log.contains("http://*****@proxy.example:3128, set failed"));
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
        EXPECT_EQ(line.find("bob"), std::string::npos) << line;
    }
}

TEST_F(CommandsTest, ScalarEdgeValues)
{
    int value = -1;
    EXPECT_EQ(commands->setSipPort(0, reply), 1);
    EXPECT_EQ(commands->getSipPort(&value, reply), 1);
    EXPECT_EQ(value, 0); // no SIP manager yet to report a bound port

    commands->setAlwaysTunnelMedia(1, reply);
    EXPECT_EQ(commands->setAlwaysTunnelMedia(2, reply), 1); // only 1 means on
    commands->getAlwaysTunnelMedia(&value, reply);
    EXPECT_EQ(value, 0);

    // The stored flag compared as 0 or 1: 2 counts as a change although it stores "on" again.
    commands->setIsZrqb(1, reply);
    EXPECT_EQ(commands->setIsZrqb(2, reply), 1);
    EXPECT_EQ(reply, "set succeeded");

    std::string text;
    commands->getLocalIPAddress(text, reply);
    EXPECT_EQ(text, "0.0.0.0");
    commands->getVersion(text, reply);
    EXPECT_EQ(text, "3.0.0-0078");
}

TEST_F(CommandsTest, MultiConfigModeAnnouncesOnlyTheChangeToZero)
{
    ASSERT_EQ(config->getMultiConfigMode(), MULTI_CONFIG_SERVER);
    EXPECT_EQ(commands->setMultiConfigMode(MULTI_CONFIG_CLIENT, reply), 1);
    EXPECT_EQ(reply, "set succeeded");
    EXPECT_TRUE(listener.masks.empty());
    EXPECT_EQ(reread<MultiConfigMode>([](const Config& c) { return c.getMultiConfigMode(); }), MULTI_CONFIG_CLIENT);

    EXPECT_EQ(commands->setMultiConfigMode(MULTI_CONFIG_SERVER, reply), 1);
    EXPECT_EQ(listener.masks, std::vector<unsigned>{CP_MULTI_CONFIG_MODE});
}

TEST_F(CommandsTest, SetUserKeepsOnlyTheHashAndAnnouncesEveryTime)
{
    for (int round = 0; round < 2; ++round) {
        listener.masks.clear();
        EXPECT_EQ(commands->setUser("alice@example", "secret", reply), 1);
        EXPECT_EQ(reply, "set succeeded");
        EXPECT_EQ(listener.masks, std::vector<unsigned>{0x7});
    }
    EXPECT_EQ(config->getUserPasswordHash(), md5Hex("alice@example:" + config->getServiceRealm() + ":secret"));
    EXPECT_EQ(config->getUserPassword(), "");
    EXPECT_EQ(config->getUserId(), "alice@example");

    std::string text;
    commands->getUser(text, reply);
    EXPECT_EQ(text, "alice@example");
    EXPECT_TRUE(saved());
    EXPECT_EQ(dir.read("vdclient.cfg").find("secret"), std::string::npos);
}

TEST_F(CommandsTest, SetUserWithEmptyPasswordChangesOnlyTheUserId)
{
    ASSERT_EQ(commands->setUser("alice@example", "secret", reply), 1);
    const std::string hash = config->getUserPasswordHash();
    listener.masks.clear();

    EXPECT_EQ(commands->setUser("bob@example", "", reply), 1);
    EXPECT_EQ(reply, "set succeeded");
    EXPECT_EQ(listener.masks, std::vector<unsigned>{CP_USER_ID});
    EXPECT_EQ(reread<std::string>([](const Config& c) { return c.getUserId(); }), "bob@example");
    EXPECT_EQ(reread<std::string>([](const Config& c) { return c.getUserPasswordHash(); }), hash);

    EXPECT_EQ(commands->setUser("bob@example", "", reply), 1);
    EXPECT_EQ(reply, "set ignored (no changes)");
}

TEST_F(CommandsTest, HttpProxyModes)
{
    int autoDetect = -1;
    int direct = -1;
    std::string address, pac, user;

    // Nothing configured.
    commands->getHttpProxySettings(&autoDetect, &direct, address, pac, user, reply);
    EXPECT_EQ(autoDetect, 0);
    EXPECT_EQ(direct, 1);
    EXPECT_EQ(address, "-");
    EXPECT_EQ(pac, "-");
    EXPECT_EQ(user, "-");
    EXPECT_EQ(commands->setHttpProxyPAC("-", reply), 1);
    EXPECT_EQ(reply, "set ignored (no changes)");
    EXPECT_EQ(commands->setHttpProxyDirect(reply), 1);
    EXPECT_EQ(reply, "set ignored (no changes)");

    // An explicit proxy, given as a URL, is stored as host and port.
    listener.masks.clear();
    EXPECT_EQ(commands->setHttpProxyAddress("http://proxy.example:3128", reply), 1);
    EXPECT_EQ(reply, "set succeeded");
    EXPECT_EQ(config->getHttpProxyAddress(), "proxy.example:3128");
    EXPECT_EQ(listener.masks, std::vector<unsigned>{CP_HTTP_PROXY_ADDRESS});

    commands->setHttpProxyPAC("http://pac.example/proxy.pac", reply);
    commands->getHttpProxySettings(&autoDetect, &direct, address, pac, user, reply);
    EXPECT_EQ(direct, 0);
    EXPECT_EQ(address, "proxy.example:3128");
    EXPECT_EQ(pac, "http://pac.example/proxy.pac");

    // Direct clears both and announces both bits at once.
    listener.masks.clear();
    EXPECT_EQ(commands->setHttpProxyDirect(reply), 1);
    EXPECT_EQ(reply, "set succeeded");
    EXPECT_EQ(listener.masks, std::vector<unsigned>{CP_HTTP_PROXY_ADDRESS | CP_PROXY_AUTO_CONFIG_URL});
    commands->getHttpProxySettings(&autoDetect, &direct, address, pac, user, reply);
    EXPECT_EQ(direct, 1);
    EXPECT_EQ(reread<std::string>([](const Config& c) { return c.getProxyAutoConfigUrl(); }), "");

    // "-" clears an explicit address.
    commands->setHttpProxyAddress("proxy.example:8080", reply);
    EXPECT_EQ(commands->setHttpProxyAddress("-", reply), 1);
    EXPECT_EQ(config->getHttpProxyAddress(), ":0");
}

// A browser without a proxy gives the empty address, which the store holds as ":0": that is no
// proxy change, and none is announced to make the tunnel reconnect.
TEST_F(CommandsTest, AutoDetectAnnouncesNoProxyChangeForABrowserWithoutProxy)
{
    testsupport::TempDir home;
    std::filesystem::create_directories(home.path() / ".mozilla/firefox/t.default");
    home.write(".mozilla/firefox/t.default/prefs.js", "user_pref(\"network.proxy.type\", 0);\n");
    HomeDirectory browserHome(home.str());
    for (unsigned announced : {unsigned{CP_AUTO_DETECT}, 0U}) {
        listener.masks.clear();
        EXPECT_EQ(commands->setHttpProxyAutoDetect(reply), 1);
        EXPECT_EQ(listener.masks, announced != 0 ? std::vector<unsigned>{announced} : std::vector<unsigned>{});
        EXPECT_EQ(config->getHttpProxyAddress(), ":0");
    }
    EXPECT_EQ(reply, "set ignored (no changes)");
}

TEST_F(CommandsTest, HttpProxyCredentialsNeverGiveOutThePassword)
{
    std::string address, pac, user;
    int autoDetect = 0;
    int direct = 0;

    EXPECT_EQ(commands->setHttpProxyCredentials("-", "-", reply), 1);
    EXPECT_EQ(reply, "set ignored (no changes)");

    EXPECT_EQ(commands->setHttpProxyCredentials("bob", "pw", reply), 1);
    EXPECT_EQ(reply, "set succeeded");
    EXPECT_EQ(Base64::decode(config->getHttpProxyCredentials()), "bob:pw");
    commands->getHttpProxySettings(&autoDetect, &direct, address, pac, user, reply);
    EXPECT_EQ(user, "bob");

    // Stored credentials that do not split into exactly two parts name no user.
    for (const char* stored : {"nocolon", "a:b:c"}) {
        EXPECT_TRUE(config->setHttpProxyCredentials(
            Base64::encode(reinterpret_cast<const unsigned char*>(stored), std::strlen(stored))));
        commands->getHttpProxySettings(&autoDetect, &direct, address, pac, user, reply);
        EXPECT_EQ(user, "-") << stored;
    }

    EXPECT_EQ(commands->setHttpProxyCredentials("-", "-", reply), 1);
    EXPECT_EQ(reply, "set succeeded");
    EXPECT_EQ(config->getHttpProxyCredentials(), "");
}

TEST_F(CommandsTest, LogLevelRefusesNamesTheStoreDoesNotKnow)
{
    EXPECT_EQ(commands->setLogLevel(config->getLogLevel(), reply), 1);
    EXPECT_EQ(reply, "set ignored (no changes)");
    for (const char* refused : {"OFF", "debug", "UNKNOWN"}) {
        EXPECT_EQ(commands->setLogLevel(refused, reply), 1);
        EXPECT_EQ(reply, std::string("unknown log level: ") + refused);
    }
    listener.masks.clear();
    EXPECT_EQ(commands->setLogLevel("DEBUG", reply), 1);
    EXPECT_EQ(reply, "set succeeded");
    EXPECT_EQ(listener.masks, std::vector<unsigned>{CP_LOG_LEVEL});
    EXPECT_EQ(reread<std::string>([](const Config& c) { return c.getLogLevel(); }), "DEBUG");
}

TEST_F(CommandsTest, ManagersThatDoNotRunAnswerNotRunning)
{
    Event::EventState state = Event::NO_STATE_CHANGE;
    std::string text = "untouched";
    EXPECT_EQ(commands->getStatus(&state, &text, reply), 0);
    EXPECT_EQ(state, Event::NO_STATE_CHANGE);
    EXPECT_EQ(text, "untouched");

    EXPECT_EQ(commands->getFirewallType(text, reply), 0);
    EXPECT_EQ(reply, "NotRunning");
    EXPECT_EQ(text, "untouched");

    int port = -1;
    EXPECT_EQ(commands->getLocalTunnelPort(&port, reply), 0);
    EXPECT_EQ(port, 0);
    EXPECT_EQ(reply, "NotRunning");

    // The signal handler exists only while the engine thread runs.
    EXPECT_EQ(commands->setSignalHandlerMask(3, reply), 0);
}

// The SIP manager answers for the tunnel: its status comes from the tunnel manager's tunnel, its
// port from the tunnel the proxy holds.
class SipManagerEngine : public testsupport::ConfigEngine {
public:
    TunnelMgr* getTunnelMgr() const override { return tunnels.get(); }
    SipManager* getSipMgr() const override { return sip.get(); }
    std::unique_ptr<TunnelMgr> tunnels = std::make_unique<TunnelMgr>();
    std::unique_ptr<SipManager> sip = std::make_unique<SipManager>(&config);
};

class NoTunnelListener : public ControlTunnelListener {
public:
    void tunnelIsUp(ControlTunnel*) override {}
    void tunnelIsDown(ControlTunnel*, ConnectError*) override {}
};

TEST(CommandsTunnel, StatusAndTunnelPortComeFromTheSipManager)
{
    struct Case {
        const char* name;
        bool withTunnel;
        bool locked;
        Event::EventState status;
    };
    const Case cases[] = {
        {"no control tunnel", false, false, Event::UDP_CONNECTED},
        // No tunnel server is configured: the tunnel has failed.
        {"a failed control tunnel", true, false, Event::FAILED},
        {"service mode locked", false, true, Event::FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SipManagerEngine engine;
        NoTunnelListener listener;
        (void)engine.config.setClientLocked(c.locked);
        if (c.withTunnel)
            engine.tunnels->getControlTunnel(&listener);
        Commands commands(&engine.config);
        Event::EventState state = Event::NO_STATE_CHANGE;
        std::string reply;
        EXPECT_EQ(commands.getStatus(&state, nullptr, reply), 1);
        EXPECT_EQ(state, c.status);
        int port = -1;
        EXPECT_EQ(commands.getLocalTunnelPort(&port, reply), 1);
        EXPECT_EQ(port, 0); // the proxy holds no tunnel
        engine.tunnels->stop();
        TunnelConfig::cleanup();
    }
}

TEST(CommandsHelpers, StringSplit)
{
    struct Case {
        const char* text;
        std::vector<std::string> pieces;
    };
    const std::vector<Case> cases = {
        {"a,b,", {"a", "b"}}, {",a", {"", "a"}}, {"", {}}, {"a,,b", {"a", "", "b"}}, {"a", {"a"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> pieces{"stale"};
        Commands::stringsplit(c.text, ",", &pieces);
        EXPECT_EQ(pieces, c.pieces) << c.text;
    }
}

TEST(CommandsHelpers, HexStrings)
{
    const unsigned char bytes[] = {0x0f, 0xa0};
    EXPECT_EQ(Commands::stringtoHexChar(bytes), "0f");
    EXPECT_EQ(Commands::stringtoHexString(bytes, 2, true), "0f,a0,");
    EXPECT_EQ(Commands::stringtoHexString(bytes, 2, false), "0fa0");
}

} // namespace
