#include "sdk/core/Config.h"

#include "net/NetUtil.h"
#include "support/LineEnds.h"
#include "support/TempDir.h"
#include "support/TraceCapture.h"
#include "util/AsUnprivileged.h"
#include "util/EndlessDevice.h"
#include "util/IniFile.h"
#include "util/NumberFormat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

std::string fixture(const std::string& name)
{
    std::ifstream in(std::string(VDC_SOURCE_DIR) + "/tests/sdkcore/data/config/" + name, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string all;
    for (const std::string& line : lines)
        all += line + "\n";
    return all;
}

unsigned fileMode(const std::string& path)
{
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

// A store over a temporary configuration directory.
class ConfigTest : public ::testing::Test {
protected:
    std::unique_ptr<Config> load(const std::string& content, bool expectRead = true)
    {
        dir.write("vdclient.cfg", content);
        return loadExisting(expectRead);
    }

    std::unique_ptr<Config> loadExisting(bool expectRead = true)
    {
        auto config = std::make_unique<Config>(false);
        EXPECT_EQ(config->initializeConfig(dir.str()), expectRead);
        return config;
    }

    std::string path() const { return dir.file("vdclient.cfg"); }

    // Not silent: the configuration dump is written only to a tracer that writes a log.
    testsupport::TraceCapture log{"ALL", "DEBUG", testsupport::TraceCapture::Output::AlsoLogFile};
    testsupport::TempDir dir;
};

} // namespace

// Real files loaded, changed through setters, saved and compared byte for byte.
TEST_F(ConfigTest, GoldenFilesSurviveLoadChangeAndSave)
{
    struct Case {
        const char* name;
        std::string input; // empty: no file at all
        bool crlf;
        bool readOk;
        std::function<void(Config&)> checkAndChange;
    };
    const std::vector<Case> cases = {
        {"legacy", fixture("legacy.in.cfg"), false, true,
         [](Config& c) {
             EXPECT_EQ(c.getProductName(), "Acme Phone");
             EXPECT_EQ(c.getSignalingMode(), "tunneled");
             EXPECT_TRUE(c.getAlwaysTunnelSignalling());
             EXPECT_EQ(c.getStunServers(), "stun.example.com:3478");
             EXPECT_EQ(c.getStunConnectivityCheckInterval(), 4464);
             EXPECT_EQ(c.getHttpProxyCredentials(), "Ym9iOnB3MQ==");
             EXPECT_TRUE(c.setUserId("bob"));
             EXPECT_TRUE(c.setLocalSipPort(5080));
             EXPECT_TRUE(c.setCliPort(2000));
             EXPECT_TRUE(c.setStunConnectivityCheckInterval(65537));
             EXPECT_EQ(c.getStunConnectivityCheckInterval(), 1);
         }},
        {"mixed-case", fixture("mixed-case.in.cfg"), true, true,
         [](Config& c) {
             EXPECT_TRUE(c.getClientLocked());
             EXPECT_EQ(c.getLogMethod(), "SYSLOG");
             EXPECT_TRUE(c.isLoggingToSyslog());
             EXPECT_EQ(c.getMaxLogFileSize(), 100); // 5 is below what the log handler takes
             EXPECT_EQ(c.getLocalAddressAsInt(), 3232235796u);
             EXPECT_EQ(c.getSignalingMode(), "udp"); // both keys: no migration
             EXPECT_TRUE(c.setMaxLogFileSize(200));
             EXPECT_TRUE(c.setLocalSipPort(5062));
         }},
        {"bad-address", fixture("bad-address.in.cfg"), false, false,
         [](Config& c) {
             EXPECT_TRUE(c.getClientLocked());
             EXPECT_EQ(c.getLocalAddressAsInt(), 0u);
             EXPECT_EQ(c.getTcpSendBufferSize(), 5000); // after the bad key: defaults
             EXPECT_EQ(c.getCliPort(), 22445u);
             // A save after a failed read keeps the keys that were never read.
             EXPECT_TRUE(c.setClientLocked(true));
         }},
        {"first-run", "", false, true,
         [](Config& c) {
             EXPECT_EQ(c.getProductName(), "Tessaron Client");
             EXPECT_TRUE(c.setLocalAddr("10.1.2.3"));
             EXPECT_TRUE(c.setLocalAddr("0.0.0.0"));
             EXPECT_EQ(c.getLocalAddressAsInt(), 0u);
             EXPECT_TRUE(c.setUserId("carol"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path());
        if (!c.input.empty()) {
            dir.write("vdclient.cfg", c.crlf ? testsupport::crlf(c.input) : c.input);
            chmod(path().c_str(), 0644);
        }
        {
            Config config(false);
            EXPECT_EQ(config.initializeConfig(dir.str()), c.readOk);
            c.checkAndChange(config);
        } // the store writes pending changes when it goes
        EXPECT_EQ(dir.read("vdclient.cfg"), fixture(std::string(c.name) + ".expected.cfg"));
        EXPECT_EQ(fileMode(path()), 0600u);
    }
    EXPECT_TRUE(log.contains("Illegal address: 1.2.3.256"));
}

// Loading marks nothing changed: a store that only read its file leaves the bytes, the mode and
// the file itself alone, also when reading clamped a value, failed on one, or went through a
// symbolic link.
TEST_F(ConfigTest, AFileThatWasOnlyReadIsNeverWrittenBack)
{
    struct Case {
        const char* name;
        std::string content;
        bool readOk;
        bool throughLink;
    };
    const std::vector<Case> cases = {
        {"hand-written", "; mine\r\n[Sip]\r\nlocalSipPort = 5070\r\n\r\n[Tunnel]\r\nuserId=alice\r\n; end\r\n", true,
         false},
        {"clamped on reading", fixture("out-of-range.cfg"), true, false},
        {"failed on reading", fixture("bad-address.in.cfg"), false, false},
        {"through a link", fixture("legacy.expected.cfg"), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path());
        const std::string target = c.throughLink ? dir.file("real.cfg") : path();
        dir.write(std::filesystem::path(target).filename(), c.content);
        chmod(target.c_str(), 0644);
        if (c.throughLink) {
            std::filesystem::create_symlink(target, path());
        }
        struct stat before {};
        ASSERT_EQ(stat(target.c_str(), &before), 0);
        {
            Config config(false);
            EXPECT_EQ(config.initializeConfig(dir.str()), c.readOk);
            EXPECT_TRUE(config.writeConfigFile()); // nothing to save
        }
        struct stat after {};
        ASSERT_EQ(stat(target.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(fileMode(target), 0644u);
        EXPECT_EQ(dir.read(std::filesystem::path(target).filename()), c.content);
        EXPECT_EQ(std::filesystem::is_symlink(path()), c.throughLink);
    }
}

TEST_F(ConfigTest, AChangeIsSavedThroughASymbolicLink)
{
    dir.write("real.cfg", "[Tunnel]\nuserId=alice\n");
    std::filesystem::create_symlink(dir.file("real.cfg"), path());
    auto config = loadExisting();
    EXPECT_TRUE(config->setUserId("bob"));
    EXPECT_TRUE(config->waitForSaved());
    EXPECT_TRUE(std::filesystem::is_symlink(path()));
    EXPECT_EQ(dir.read("real.cfg"), "\n[Tunnel]\nuserId=bob\n");
    EXPECT_EQ(fileMode(dir.file("real.cfg")), 0600u);
}

// A file that is there but cannot be read whole is an error, not a first run: nothing is
// taken from it, and it is never replaced, re-moded or written into, whatever is set later.
TEST_F(ConfigTest, AFileThatCannotBeReadIsAnErrorAndNeverWrittenOver)
{
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"a directory", [](const std::string& p) { std::filesystem::create_directory(p); }, "not a regular file"},
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }, "not a regular file"},
        {"a link to an endless device",
         [this](const std::string& p) {
             std::filesystem::create_symlink(testsupport::makeEndlessDevice(dir.file("zero")), p);
         },
         "not a regular file"},
        {"over 1 MiB",
         [](const std::string& p) {
             std::ofstream(p) << "[Tunnel]\nuserId=alice\n" << std::string(1024 * 1024, ';') << "\n";
         },
         "larger than 1048576 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(path());
        c.make(path());
        const auto type = std::filesystem::symlink_status(path()).type();
        const auto size = std::filesystem::is_regular_file(path()) ? std::filesystem::file_size(path()) : 0;
        const auto mode = std::filesystem::symlink_status(path()).permissions();
        {
            Config config(false);
            EXPECT_FALSE(config.initializeConfig(dir.str()));
            EXPECT_EQ(config.getLoadError(), "'" + path() + "': " + c.reason);
            EXPECT_EQ(config.getUserId(), "");
            EXPECT_TRUE(config.setUserId("mallory")); // kept in memory only
            EXPECT_FALSE(config.writeConfigFile());
        }
        EXPECT_EQ(std::filesystem::symlink_status(path()).type(), type);
        EXPECT_EQ(std::filesystem::symlink_status(path()).permissions(), mode);
        if (size != 0) {
            EXPECT_EQ(std::filesystem::file_size(path()), size);
        }
    }
}

TEST_F(ConfigTest, AFileWithoutReadPermissionIsAnErrorAndNeverWrittenOver)
{
    const std::string original = "[Tunnel]\nuserId=alice\n";
    dir.write("vdclient.cfg", original);
    chmod(path().c_str(), 0200);
    const std::string configDir = dir.str();
    const std::string file = path();
    EXPECT_TRUE(testsupport::asUnprivilegedUser([&] {
        Config config(false);
        const bool refused =
            !config.initializeConfig(configDir) && config.getLoadError() == "'" + file + "': Permission denied";
        EXPECT_TRUE(config.setUserId("mallory"));
        return refused;
    }));
    EXPECT_EQ(fileMode(path()), 0200u);
    chmod(path().c_str(), 0600);
    EXPECT_EQ(dir.read("vdclient.cfg"), original);
}

// A text with a line feed, or one longer than a line of the file, would come back cut, split
// or not at all after a restart: the setter refuses it and nothing changes.
TEST_F(ConfigTest, TextsALineOfTheFileCannotHoldAreRefused)
{
    using Setter = bool (Config::*)(const std::string&);
    using Getter = std::string (Config::*)() const;
    struct Case {
        const char* key;
        Setter set;
        Getter get;
    };
    const std::vector<Case> cases = {
        {"userId", &Config::setUserId, &Config::getUserId},
        {"httpProxyCredentials", &Config::setHttpProxyCredentials, &Config::getHttpProxyCredentials},
        {"stunServers", &Config::setStunServers, &Config::getStunServers},
        {"logGroupsExclude", &Config::setLogGroupsExclude, &Config::getLogGroupsExclude},
        {"proxyServerSipAddress", &Config::setProxyServersSipAddress, &Config::getProxyServersSipAddress},
    };
    // The longest value that fits: the key, "=" and the value fill a line.
    auto longest = [](const Case& c) { return std::string(IniFile::MAX_LINE - std::strlen(c.key) - 1, 'x'); };
    const std::string original = "[Tunnel]\nuserId=alice\nhttpProxyCredentials=Ym9iOnB3MQ==\n";
    auto config = load(original);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const std::string before = ((*config).*c.get)();
        for (const std::string& refused :
             {std::string("host\n[Client]\nlocked=true"), longest(c) + "x", std::string(100 * 1024, 'u')}) {
            EXPECT_FALSE(((*config).*c.set)(refused));
            EXPECT_EQ(((*config).*c.get)(), before);
        }
    }
    config.reset();
    EXPECT_EQ(dir.read("vdclient.cfg"), original);

    config = loadExisting();
    for (const Case& c : cases) {
        EXPECT_TRUE(((*config).*c.set)(longest(c))) << c.key;
    }
    config.reset();
    config = loadExisting();
    for (const Case& c : cases) {
        EXPECT_EQ(((*config).*c.get)(), longest(c)) << c.key;
    }
}

// A setter answers what a restart reads back. A text that reading would give back changed (a
// blank or a CR at its end, a NUL) is refused and changes nothing; an empty text, which the file
// keeps as "not set", means the key's default at once.
TEST_F(ConfigTest, SettersAnswerWhatARestartReadsBack)
{
    using namespace std::string_literals;
    using Setter = std::function<bool(Config&, const std::string&)>;
    using Getter = std::function<std::string(const Config&)>;
    struct Case {
        const char* name;
        Setter set;
        Getter get;
        std::string value;
        bool accepted;
        std::string held; // before the restart and after it
    };
    const Getter localAddress = [](const Config& c) {
        return c.getLocalAddress() + " " + std::to_string(c.getLocalAddressAsInt()) + " " + NetUtil::myLocalHostAddress;
    };
    const std::vector<Case> cases = {
        {"user id ending in a space", &Config::setUserId, &Config::getUserId, "bob ", false, "alice"},
        {"user id ending in a tab", &Config::setUserId, &Config::getUserId, "bob\t", false, "alice"},
        {"user id with a NUL", &Config::setUserId, &Config::getUserId, "bo\0b"s, false, "alice"},
        {"user id after blanks", &Config::setUserId, &Config::getUserId, "  bob", true, "  bob"},
        {"proxy ending in a CR", &Config::setHttpProxyAddress, &Config::getHttpProxyAddress, "proxy:3128\r", false,
         "old.example:8080"},
        {"local address ending in a space", &Config::setLocalAddr, localAddress, "10.1.2.3 ", false,
         "10.0.0.9 167772169 10.0.0.9"},
        {"log groups ending in a space", &Config::setLogGroupsInclude, &Config::getLogGroupsInclude, "SIP ", false,
         "CALL"},
        {"no proxy", &Config::setHttpProxyAddress, &Config::getHttpProxyAddress, "", true, ":0"},
        {"no tunnel ports", &Config::setProxyServerPorts, &Config::getProxyServerPorts, "", true, "444:false,443:true"},
        {"no excluded groups", &Config::setLogGroupsExclude, &Config::getLogGroupsExclude, "", true,
         "TCP,UDP,TIMER,ALIVE,UTIL,MEDIA"},
        {"no signalling mode", &Config::setSignalingMode, &Config::getSignalingMode, "", true, "auto"},
        {"no CLI address", &Config::setCliAddress, &Config::getCliAddress, "", true, "127.0.0.1"},
        {"no PAC URL", &Config::setProxyAutoConfigUrl, &Config::getProxyAutoConfigUrl, "", true, ""},
        {"no user id", &Config::setUserId, &Config::getUserId, "", true, ""},
        // The shared values the service's STUN servers and relays expect, now settings.
        {"old-mode STUN user", &Config::setOldStunUserName, &Config::getOldStunUserName, "oldname7", true, "oldname7"},
        {"no old-mode STUN user", &Config::setOldStunUserName, &Config::getOldStunUserName, "", true, "vdcStun1"},
        {"pinhole user", &Config::setPinholeUserName, &Config::getPinholeUserName, "hole", true, "hole"},
        {"no pinhole user", &Config::setPinholeUserName, &Config::getPinholeUserName, "", true, "vostek"},
        {"pinhole password", &Config::setPinholePassword, &Config::getPinholePassword, "secret", true, "secret"},
        {"no pinhole password", &Config::setPinholePassword, &Config::getPinholePassword, "", true, "vostek"},
    };
    const std::string original =
        "[Logger]\nlogGroupsInclude=CALL\nlogGroupsExclude=SIP\n"
        "[Net]\nlocalAddress=10.0.0.9\n"
        "[Sip]\nsignalingMode=tcp\n"
        "[Tunnel]\nuserId=alice\nproxyServerPorts=443:true\nhttpProxyAddress=old.example:8080\n"
        "proxyAutoConfigUrl=http://pac.example/proxy.pac\n"
        "[Cli]\ncliAddress=10.0.0.1\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = load(original);
        log.clear();
        EXPECT_EQ(c.set(*config, c.value), c.accepted);
        EXPECT_EQ(c.get(*config), c.held);
        EXPECT_EQ(log.contains("the file cannot hold it"), !c.accepted);
        config.reset();
        if (!c.accepted) {
            EXPECT_EQ(dir.read("vdclient.cfg"), original);
        }
        config = loadExisting();
        EXPECT_EQ(c.get(*config), c.held);
    }
}

// A proxy or PAC URL with a user name or password in it is refused by its setter as reading the
// file refuses it: the proxy's account has a key of its own, and the password would sit in clear
// in the file and in the displayed settings.
TEST_F(ConfigTest, ProxyUrlSettersRefuseUserInformation)
{
    using Setter = bool (Config::*)(const std::string&);
    using Getter = std::string (Config::*)() const;
    struct Case {
        Setter set;
        Getter get;
        const char* value;
    };
    const std::vector<Case> cases = {
        {&Config::setProxyAutoConfigUrl, &Config::getProxyAutoConfigUrl, "http://bob:s3cret@pac.example/proxy.pac"},
        {&Config::setProxyAutoConfigUrl, &Config::getProxyAutoConfigUrl, "http://bob@pac.example/proxy.pac"},
        {&Config::setHttpProxyAddress, &Config::getHttpProxyAddress, "bob:s3cret@proxy.example:3128"},
    };
    const std::string original =
        "[Tunnel]\nhttpProxyAddress=old.example:8080\nproxyAutoConfigUrl=http://pac.example/proxy.pac\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        auto config = load(original);
        const std::string before = ((*config).*c.get)();
        log.clear();
        EXPECT_FALSE(((*config).*c.set)(c.value));
        EXPECT_EQ(((*config).*c.get)(), before);
        EXPECT_TRUE(log.contains("user information in a proxy URL is not taken")) << joined(log.lines());
        EXPECT_FALSE(log.contains("s3cret"));
        config.reset();
        EXPECT_EQ(dir.read("vdclient.cfg"), original);
    }
}

TEST_F(ConfigTest, WithoutAConfigurationDirectoryNothingIsReadOrWritten)
{
    dir.write("vdclient.cfg", "[Sip]\nlocalSipPort=7000\n");
    const std::filesystem::path cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    {
        Config config(true);
        EXPECT_TRUE(config.initializeConfig(""));
        EXPECT_EQ(config.getLocalSipPort(), 5061u);
        EXPECT_TRUE(config.setUserId("nobody"));
        EXPECT_TRUE(config.writeConfigFile());
        EXPECT_EQ(config.getConfigFilename(), "");
        EXPECT_EQ(config.getWorkingDirectory(), "");
    }
    std::filesystem::current_path(cwd);
    EXPECT_EQ(dir.read("vdclient.cfg"), "[Sip]\nlocalSipPort=7000\n");
}

TEST_F(ConfigTest, AnEmptyDirectoryMeansTheWorkingDirectory)
{
    const std::filesystem::path cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    {
        Config config(false);
        EXPECT_TRUE(config.initializeConfig(""));
        EXPECT_EQ(config.getConfigFilename(), "vdclient.cfg");
        EXPECT_TRUE(config.setUserId("here"));
    }
    std::filesystem::current_path(cwd);
    EXPECT_EQ(dir.read("vdclient.cfg"), "\n[Tunnel]\nuserId=here\n");
}

TEST_F(ConfigTest, AFailedSaveIsReportedNotTakenForSuccess)
{
    auto config = load("[Tunnel]\nuserId=alice\n");
    std::filesystem::remove_all(dir.path());
    log.clear();
    EXPECT_TRUE(config->setUserId("bob")); // accepted: kept for the next save that works
    EXPECT_FALSE(config->waitForSaved());
    EXPECT_TRUE(log.contains("ERROR: Could not save configuration to '" + path() + "'"));
    std::filesystem::create_directories(dir.path());
    // Nothing changed since, but the change the failed write held is written now.
    EXPECT_TRUE(config->writeConfigFile());
    EXPECT_TRUE(config->waitForSaved());
    EXPECT_EQ(dir.read("vdclient.cfg"), "\n[Tunnel]\nuserId=bob\n");
}

TEST_F(ConfigTest, ValuesASetterWouldRefuseAreClampedOrDefaultedOnReadAndLogged)
{
    auto config = load(fixture("out-of-range.cfg"));
    EXPECT_EQ(log.indexOf("WARNING:"), -1); // kept until the log is open
    EXPECT_EQ(config->getKeptWarnings().size(), 8u);
    config->logKeptWarnings();
    EXPECT_EQ(config->getMaxLogFileSize(), 100);
    EXPECT_EQ(config->getMaxNumLogFiles(), 1000);
    EXPECT_EQ(config->getLogQueueSize(), 2000);
    EXPECT_EQ(config->getTcpSendBufferSize(), 3000);
    EXPECT_EQ(config->getTcpPortRangeStart(), 34100);
    EXPECT_EQ(config->getUdpPortRangeSize(), 65535);
    EXPECT_EQ(config->getLocalSipPort(), 5061u);
    EXPECT_EQ(config->getCliPort(), 22445u);
    EXPECT_TRUE(log.contains("WARNING: Logger/maxLogFileSize: Illegal size [100-100000] KBs: 0, using 100"));
    EXPECT_TRUE(log.contains("WARNING: Sip/localSipPort: Illegal port number: 70000, using 5061"));
    EXPECT_TRUE(log.contains("WARNING: Cli/cliPort: Illegal port number: 0, using 22445"));
    log.clear();
    config->logKeptWarnings(); // written once
    EXPECT_TRUE(log.lines().empty());
}

// A value the file cannot mean is named in the log with what is used instead: the default where
// nothing can be read from it, else what reading takes.
TEST_F(ConfigTest, ValuesTheFileCannotMeanAreLoggedWithWhatIsUsed)
{
    struct Case {
        const char* section;
        const char* line;
        std::function<std::string(const Config&)> get;
        const char* used;
        const char* warning;
    };
    const std::vector<Case> cases = {
        {"Tunnel", "keepAliveInterval=abc", [](const Config& c) { return n2s(c.getKeepAliveInterval()); }, "30000",
         "WARNING: Tunnel/keepAliveInterval: not a number: abc, using 30000"},
        {"Tunnel", "keepAliveInterval=99999999999", [](const Config& c) { return n2s(c.getKeepAliveInterval()); },
         "30000", "WARNING: Tunnel/keepAliveInterval: not a number: 99999999999, using 30000"},
        {"Sip", "maxUsers=7abc", [](const Config& c) { return n2s(c.getMaxUsers()); }, "7",
         "WARNING: Sip/maxUsers: not a number: 7abc, using 7"},
        {"Sip", "localSipPort=x", [](const Config& c) { return n2s(c.getLocalSipPort()); }, "5061",
         "WARNING: Sip/localSipPort: not a number: x, using 5061"},
        {"Tunnel", "multiSensitivity=high", [](const Config& c) { return n2s(c.getMultiSensitivity()); }, "3.1",
         "WARNING: Tunnel/multiSensitivity: not a number: high, using 3.1"},
        {"Sip", "registerWithPath=maybe", [](const Config& c) { return n2s(c.getRegisterWithPath()); }, "1",
         "WARNING: Sip/registerWithPath: not true or false: maybe, using true"},
        {"Logger", "logLevel=VERBOSE", [](const Config& c) { return c.getLogLevel(); }, "MAIN",
         "WARNING: Logger/logLevel: not SEVERE, WARNING, MAIN, INFO, DEBUG or OFF: VERBOSE, using MAIN"},
        {"Tunnel", "proxyServerPorts=abc", [](const Config& c) { return c.getProxyServerPorts(); },
         "444:false,443:true",
         "WARNING: Tunnel/proxyServerPorts: not a list of port:true or port:false entries: abc, using "
         "444:false,443:true"},
        {"Tunnel", "proxyServerPorts=443:true,x,80", [](const Config& c) { return c.getProxyServerPorts(); },
         "444:false,443:true",
         "WARNING: Tunnel/proxyServerPorts: not a list of port:true or port:false entries: 443:true,x,80, using "
         "444:false,443:true"},
        {"Tunnel", "proxyServerPorts=70000:false", [](const Config& c) { return c.getProxyServerPorts(); },
         "444:false,443:true",
         "WARNING: Tunnel/proxyServerPorts: not a list of port:true or port:false entries: 70000:false, using "
         "444:false,443:true"},
        // Held in the file only: read on every call, looked at once.
        {"Tunnel", "enableMultiOnAudio=maybe", [](const Config& c) { return n2s(c.getEnableMultiOnAudio()); }, "1",
         "WARNING: Tunnel/enableMultiOnAudio: not true or false: maybe, using true"},
        {"Tunnel", "multiConfigMode=client", [](const Config& c) { return n2s(c.getMultiConfigMode()); }, "0",
         "WARNING: Tunnel/multiConfigMode: not 0 (server) or 1 (client): client, using 0"},
        // The setter's rule: the proxy is unset, and the password never reaches the log.
        {"Tunnel", "httpProxyAddress=http://bob:s3cret@proxy.test:3128",
         [](const Config& c) { return c.getHttpProxyAddress(); }, ":0",
         "WARNING: Tunnel/httpProxyAddress: user information in a proxy URL is not taken: "
         "http://*****@proxy.test:3128, using :0"},
        {"Tunnel", "proxyAutoConfigUrl=http://bob:s3cret@pac.test/proxy.pac",
         [](const Config& c) { return c.getProxyAutoConfigUrl(); }, "",
         "WARNING: Tunnel/proxyAutoConfigUrl: user information in a proxy URL is not taken: "
         "http://*****@pac.test/proxy.pac, using "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        log.clear();
        auto config = load(std::string("[") + c.section + "]\n" + c.line + "\n");
        config->logKeptWarnings();
        EXPECT_EQ(c.get(*config), c.used);
        EXPECT_TRUE(log.contains(c.warning)) << joined(log.lines());
        EXPECT_FALSE(log.contains("s3cret"));
    }
    // What the file can mean is taken without a word.
    log.clear();
    auto config = load("[Tunnel]\nkeepAliveInterval= 2500\nproxyServerPorts=443:true,80\n"
                       "httpProxyAddress=http://proxy.test:3128\n[Sip]\nregisterWithPath=Off\n[Logger]\n"
                       "logLevel=DEBUG\n");
    EXPECT_TRUE(config->getKeptWarnings().empty()) << config->getKeptWarnings().front();
    EXPECT_EQ(config->getKeepAliveInterval(), 2500);
    EXPECT_EQ(config->getProxyServerPorts(), "443:true,80");
    EXPECT_EQ(config->getHttpProxyAddress(), "http://proxy.test:3128");

    // Blanks after "=" and around list entries, as a hand-edited file or the settings dump has
    // them, an empty list entry, and OFF for the log level.
    config = load("[Tunnel]\nproxyServerPorts = 8443:true, 443:true,,\nenableMultiOnAudio = false\n"
                  "multiConfigMode = 1\n[Sip]\nregisterWithPath = false\niceEnabled = yes \n[Logger]\n"
                  "logLevel = OFF\n");
    EXPECT_TRUE(config->getKeptWarnings().empty()) << config->getKeptWarnings().front();
    EXPECT_FALSE(config->getRegisterWithPath());
    EXPECT_TRUE(config->getIceEnabled());
    EXPECT_FALSE(config->getEnableMultiOnAudio());
    EXPECT_EQ(config->getMultiConfigMode(), MULTI_CONFIG_CLIENT);
}

// Lines that are neither key=value nor a section header are named by their number, once; their
// text is not, as it may be a secret written without its key.
TEST_F(ConfigTest, LinesThatAreNoSettingAreLoggedByNumber)
{
    auto config = load("[Tunnel\nuserId=alice\nhunter2\n\n=orphan\nkey=\n");
    config->logKeptWarnings();
    EXPECT_EQ(config->getUserId(), "alice");
    EXPECT_TRUE(log.contains("WARNING: '" + path() + "' line 1: section header without ']', taken as [Tunnel]"));
    EXPECT_TRUE(log.contains("WARNING: '" + path() + "' line 3: neither key=value nor a [section] header, ignored"));
    EXPECT_TRUE(log.contains("WARNING: '" + path() + "' line 5: neither key=value nor a [section] header, ignored"));
    EXPECT_FALSE(log.contains("line 6")); // a key without a value means its default
    EXPECT_FALSE(log.contains("hunter2"));
    log.clear();
    config->logKeptWarnings();
    EXPECT_TRUE(log.lines().empty());
}

// A file holding credentials that others can read is reported; its mode is the administrator's
// and stays as it was.
TEST_F(ConfigTest, CredentialsInAFileOthersCanReadAreReported)
{
    struct Case {
        const char* content;
        unsigned mode;
        bool reported;
    };
    const Case cases[] = {
        {"[Tunnel]\nuserPassword=pw\n", 0644, true},
        {"[Tunnel]\nuserPasswordHash=0123abcd\n", 0640, true},
        {"[Tunnel]\nhttpProxyCredentials=Ym9iOnB3\n", 0604, true},
        {"[Tunnel]\nuserPassword=pw\n", 0600, false},
        {"[Tunnel]\nuserId=alice\n", 0644, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content + std::to_string(c.mode));
        dir.write("vdclient.cfg", c.content);
        ASSERT_EQ(chmod(path().c_str(), c.mode), 0);
        log.clear();
        auto config = loadExisting();
        config->logKeptWarnings();
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", c.mode);
        EXPECT_EQ(log.contains("WARNING: '" + path() + "' holds credentials and is readable by other users (mode " +
                               mode + "); make it readable by its owner only (chmod 600)"),
                  c.reported)
            << joined(log.lines());
        config.reset();
        EXPECT_EQ(fileMode(path()), c.mode);
    }
}

// The engine reads the file before its log file is open: the warnings reach the file only
// when they are written after it is.
TEST_F(ConfigTest, KeptWarningsReachALogOpenedAfterTheRead)
{
    LogHandler handler("vdclient", true, false);
    Tracer tracer(&handler);
    tracer.setLogGroupsInclude("ALL");
    tracer.setLogLevel("MAIN");
    Tracer* previous = qox::set_default_logger(&tracer);
    auto config = load("[Logger]\nmaxLogFileSize=5\n");
    testsupport::TempDir logDir;
    ASSERT_TRUE(handler.open(logDir.str() + "/", "vdclient", 64000, 4194304));
    config->logKeptWarnings();
    qox::set_default_logger(previous);
    EXPECT_NE(logDir.read("vdclient0.log")
                  .find("WARNING: Logger/maxLogFileSize: Illegal size [100-100000] KBs: 5, "
                        "using 100"),
              std::string::npos);
}

TEST_F(ConfigTest, ReadingFollowsTheTypeRules)
{
    auto config = load("[Client]\nproductName=\n"
                       "[Sip]\nalwaysTunnelMedia=2\nregisterWithPath=off\niceEnabled=10\nmaxUsers=7abc\n"
                       "[Stun]\nrefreshBindingInterval=-1\n"
                       "[Turn]\nturnUser=tu\n"
                       "[Tunnel]\nmultiSensitivity=2.5x\nenableLanCheck=no\nmultiConfigMode=2\n"
                       "trustedRootFile=/etc/roots.pem\n");
    EXPECT_EQ(config->getProductName(), ""); // present with an empty value: an empty name
    EXPECT_FALSE(config->getAlwaysTunnelMedia());
    EXPECT_FALSE(config->getRegisterWithPath());
    EXPECT_TRUE(config->getIceEnabled());
    EXPECT_EQ(config->getMaxUsers(), 7);
    EXPECT_EQ(config->getRefreshBindingInterval(), 65535);
    EXPECT_EQ(config->getTurnUser(), "tu");
    EXPECT_EQ(config->getTurnRealm(), "tu");        // the file's TURN user is also its realm
    EXPECT_EQ(config->getTurnHashedPassword(), ""); // no hash of its own: the tunnel's (none)
    EXPECT_DOUBLE_EQ(config->getMultiSensitivity(), 2.5);
    EXPECT_FALSE(config->getEnableLanCheck());
    EXPECT_EQ(config->getMultiConfigMode(), MULTI_CONFIG_SERVER);
    EXPECT_TRUE(config->getEnableMultiOnAudio());
    EXPECT_FALSE(config->getEnableMultiOnVideo());
    EXPECT_EQ(config->getTrustedRootFile(), "/etc/roots.pem");
    EXPECT_TRUE(load("")->getEnableLanCheck());
}

TEST_F(ConfigTest, SettersAcceptTheirRangeAndRefuseOutsideIt)
{
    using Setter = std::function<bool(Config&, int)>;
    using Getter = std::function<long(const Config&)>;
    struct Case {
        const char* name;
        Setter set;
        Getter get;
        int min;
        int max;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"setCliPort", &Config::setCliPort, &Config::getCliPort, 1, 65535, "Illegal port number: "},
        {"setLocalSipPort", &Config::setLocalSipPort, &Config::getLocalSipPort, 0, 65535, "Illegal port number: "},
        {"setLocalH323Port", &Config::setLocalH323Port, &Config::getLocalH323Port, 0, 65535, "Illegal port number: "},
        {"setLocalH245Port", &Config::setLocalH245Port, &Config::getLocalH245Port, 0, 65535, "Illegal port number: "},
        {"setLocalRasPort", &Config::setLocalRasPort, &Config::getLocalRasPort, 0, 65535, "Illegal port number: "},
        {"setLocalH46019RtpPort", &Config::setLocalH46019RtpPort, &Config::getLocalH46019RtpPort, 0, 65535,
         "Illegal port number: "},
        {"setLogQueueSize", &Config::setLogQueueSize, &Config::getLogQueueSize, 2000, 1000000,
         "Illegal size [2000-1000000] bytes: "},
        {"setMaxNumLogFiles", &Config::setMaxNumLogFiles, &Config::getMaxNumLogFiles, 1, 1000,
         "Illegal number of files [1-1000]: "},
        {"setMaxLogFileSize", &Config::setMaxLogFileSize, &Config::getMaxLogFileSize, 100, 100000,
         "Illegal size [100-100000] KBs: "},
        {"setTcpSendBufferSize", &Config::setTcpSendBufferSize, &Config::getTcpSendBufferSize, 3000, 64000,
         "Illegal size: "},
        {"setTcpPortRangeStart", &Config::setTcpPortRangeStart, &Config::getTcpPortRangeStart, 1, 65535,
         "Illegal port: "},
        {"setUdpPortRangeStart", &Config::setUdpPortRangeStart, &Config::getUdpPortRangeStart, 1, 65535,
         "Illegal port: "},
        {"setTcpPortRangeSize", &Config::setTcpPortRangeSize, &Config::getTcpPortRangeSize, 1, 65535, "Illegal size: "},
        {"setUdpPortRangeSize", &Config::setUdpPortRangeSize, &Config::getUdpPortRangeSize, 1, 65535, "Illegal size: "},
    };
    auto config = load("");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int accepted : {c.min, c.max}) {
            EXPECT_TRUE(c.set(*config, accepted));
            EXPECT_EQ(c.get(*config), accepted);
        }
        for (int refused : {c.min - 1, c.max + 1, -1}) {
            log.clear();
            EXPECT_FALSE(c.set(*config, refused));
            EXPECT_EQ(c.get(*config), c.max);
            ASSERT_EQ(log.lines().size(), 1u);
            EXPECT_EQ(log.lines()[0], c.message + std::to_string(refused));
        }
    }
    config.reset();
    // Only the accepted values reached the file.
    const std::string saved = dir.read("vdclient.cfg");
    EXPECT_NE(saved.find("cliPort=65535"), std::string::npos);
    EXPECT_EQ(saved.find("65536"), std::string::npos);
    EXPECT_EQ(saved.find("=-1"), std::string::npos);
}

TEST_F(ConfigTest, LogLevelsAndTextSettersRefuseWhatTheyDoNotKnow)
{
    auto config = load("");
    for (const char* level : {"SEVERE", "WARNING", "MAIN", "INFO", "DEBUG"}) {
        EXPECT_TRUE(config->setLogLevel(level)) << level;
        EXPECT_EQ(config->getLogLevel(), level);
    }
    for (const char* level : {"debug", "OFF", " MAIN", ""}) {
        EXPECT_FALSE(config->setLogLevel(level)) << level;
        EXPECT_EQ(config->getLogLevel(), "DEBUG");
    }
    EXPECT_FALSE(config->setProxyServersSipAddress(""));
    EXPECT_FALSE(config->setLocalMediaAddress(""));
    EXPECT_TRUE(config->setLocalMediaAddress("10.0.0.5"));
    EXPECT_EQ(config->getLocalMediaAddress(), "10.0.0.5");
}

TEST_F(ConfigTest, LocalAddressesParseAsDottedQuadsOfBytes)
{
    struct Case {
        const char* text;
        bool accepted;
        uint32_t value;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"192.168.1.20", true, 3232235796u, nullptr},
        {"10.0.0", false, 0, "Third field of IP address not found"},
        {"10.0.0.", false, 0, "Fourth field of IP address not found"},
        {"10", false, 0, "First field of IP address not found"},
        {"10.0", false, 0, "Second field of IP address not found"},
        {"a.b.c.d", false, 0, "Illegal address: a.b.c.d"},
        {"1.2.3.256", false, 0, "Illegal address: 1.2.3.256"},
        {"1.2.-1.4", false, 0, "Illegal address: 1.2.-1.4"},
        {"255.255.255.255", true, 0xffffffffu, nullptr},
    };
    auto config = load("");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_TRUE(config->setLocalAddr(""));
        log.clear();
        EXPECT_EQ(config->setLocalAddr(c.text), c.accepted);
        EXPECT_EQ(config->getLocalAddressAsInt(), c.value);
        EXPECT_EQ(config->getLocalAddress(), c.accepted ? c.text : "");
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.contains(c.logged));
        }
    }

    // A refused address leaves the accepted one, text and number alike.
    ASSERT_TRUE(config->setLocalAddr("10.1.1.1"));
    EXPECT_FALSE(config->setLocalAddr("a.b.c.d"));
    EXPECT_EQ(config->getLocalAddress(), "10.1.1.1");
    EXPECT_EQ(config->getLocalAddressAsInt(), 0x0a010101u);
    EXPECT_EQ(NetUtil::myLocalHostAddress, "10.1.1.1");

    for (const char* cleared : {"0.0.0.0", "INADDR_ANY", ""}) {
        ASSERT_TRUE(config->setLocalAddr("10.1.1.1"));
        EXPECT_TRUE(config->setLocalAddr(cleared));
        EXPECT_EQ(config->getLocalAddress(), "");
        EXPECT_EQ(config->getLocalAddressAsInt(), 0u);
        // The network layer no longer answers the address that was configured.
        EXPECT_EQ(NetUtil::myLocalHostAddress, "");
    }
    config.reset();
    EXPECT_EQ(dir.read("vdclient.cfg").find("localAddress"), std::string::npos);
}

TEST_F(ConfigTest, DerivedValuesFallBackAsDocumented)
{
    auto config = load("[Tunnel]\nproxyServerAddresses=s1,s2\nuserId=alice\nuserPasswordHash=h1\n"
                       "[H323]\nh323StaticRoutes=gw@10.0.0.9,pbx@pbx.example.com:1721,bad,two@a@b,gw@10.0.0.8\n");
    EXPECT_EQ(config->getProxyServersSipAddress(), "s1");
    EXPECT_TRUE(config->setProxyServersSipAddress("sip.example.com"));
    EXPECT_EQ(config->getProxyServersSipAddress(), "sip.example.com");

    std::string route;
    EXPECT_TRUE(config->getH323StaticRoute("gw", route));
    EXPECT_EQ(route, "10.0.0.8:1720");
    EXPECT_TRUE(config->getH323StaticRoute("pbx", route));
    EXPECT_EQ(route, "pbx.example.com:1721");
    EXPECT_FALSE(config->getH323StaticRoute("bad", route));
    EXPECT_FALSE(config->getH323StaticRoute("two", route));

    // Without TURN credentials of its own the TURN client uses the tunnel account.
    EXPECT_EQ(config->getTurnUser(), "alice");
    EXPECT_EQ(config->getTurnRealm(), config->getServiceRealm());
    EXPECT_EQ(config->getTurnHashedPassword(), "h1");
    EXPECT_TRUE(config->setTurnCredentials("", "realm-only", "h2"));
    EXPECT_EQ(config->getTurnUser(), "alice");
    EXPECT_EQ(config->getTurnRealm(), config->getServiceRealm());
    EXPECT_EQ(config->getTurnHashedPassword(), "h1");
    EXPECT_TRUE(config->setTurnCredentials("tu", "", "h2"));
    EXPECT_EQ(config->getTurnUser(), "tu");
    EXPECT_EQ(config->getTurnRealm(), config->getServiceRealm());
    EXPECT_EQ(config->getTurnHashedPassword(), "h1");
    EXPECT_TRUE(config->setTurnCredentials("tu", "tr", "h2"));
    EXPECT_EQ(config->getTurnRealm(), "tr");
    EXPECT_EQ(config->getTurnHashedPassword(), "h2");
    EXPECT_TRUE(config->setTurnCredentials());
    EXPECT_EQ(config->getTurnUser(), "alice");
    config.reset();
    EXPECT_EQ(dir.read("vdclient.cfg").find("turn"), std::string::npos); // memory only
}

TEST_F(ConfigTest, FileOnlySettingsAreReadFromTheModelOnEveryCall)
{
    auto config = load("");
    EXPECT_TRUE(config->setMultiConfigMode(MULTI_CONFIG_CLIENT));
    EXPECT_EQ(config->getMultiConfigMode(), MULTI_CONFIG_CLIENT);
    EXPECT_TRUE(config->setEnableMultiOnAudio(false));
    EXPECT_TRUE(config->setEnableMultiOnVideo(true));
    EXPECT_FALSE(config->getEnableMultiOnAudio());
    EXPECT_TRUE(config->getEnableMultiOnVideo());
    EXPECT_TRUE(config->setMultiSensitivity(3.1));
    // Tunnel setters save at once.
    EXPECT_TRUE(config->waitForSaved());
    EXPECT_EQ(dir.read("vdclient.cfg"), "\n[Tunnel]\nmultiConfigMode=1\nenableMultiOnAudio=false\n"
                                        "enableMultiOnVideo=true\nmultiSensitivity=3.100000\n");
}

TEST_F(ConfigTest, LogDirIsFoundByARawScanOfTheFile)
{
    struct Case {
        std::string content;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"[Logger]\nlogDir=/var/log/x\n", "/var/log/x"},
        {"logDir= /var/log/x\n", " /var/log/x"},
        {"logDir=\nlogDir=a=b\nlogDir=/second\n", "/second"},
        {"  logDir=/indented\n;logDir=/comment\n", ""},
        {"logDirectory=/longer\n", "/longer"},
        {"[Logger]\r\nlogDir=/crlf\r\n", "/crlf"},
        {"logdir=/lower\n", ""},
        {std::string(600, 'x') + "\nlogDir=/after-long-line\n", ""}, // the scan ends at a long line
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        dir.write("vdclient.cfg", c.content);
        EXPECT_EQ(Config::getLogDirStatic(dir.str()), c.expected);
    }
    std::filesystem::remove(path());
    EXPECT_EQ(Config::getLogDirStatic(dir.str()), "");
    ASSERT_EQ(mkfifo(path().c_str(), 0600), 0);
    EXPECT_EQ(Config::getLogDirStatic(dir.str()), ""); // without waiting for a writer
}

TEST_F(ConfigTest, DumpShowsEverySettingWithSecretsMasked)
{
    auto config = load(fixture("dump.cfg"));
    log.clear();
    config->printConfig();

    const std::vector<std::string> lines = log.lines();
    const int first = log.indexOf("localAddress = ");
    ASSERT_GE(first, 0);
    std::string dumped;
    for (std::size_t i = static_cast<std::size_t>(first); i < lines.size(); ++i) {
        dumped += lines[i] + "\n";
    }
    EXPECT_EQ(dumped, fixture("dump.expected.txt"));
    EXPECT_TRUE(log.contains("Version     = 3.0.0-0078"));
}

TEST_F(ConfigTest, SecretsNeverReachTheLog)
{
    auto config = load(fixture("dump.cfg"));
    EXPECT_TRUE(config->setUserPassword("pw2-secret"));
    EXPECT_TRUE(config->setUserPasswordHash("hash2-secret"));
    EXPECT_TRUE(config->setHttpProxyCredentials("cred2-secret"));
    EXPECT_TRUE(config->setTurnCredentials("tu", "tr", "turn2-secret"));
    // Refused, and logged without their passwords.
    EXPECT_FALSE(config->setProxyAutoConfigUrl("http://pac:pac2-secret@pac.example/proxy.pac"));
    EXPECT_FALSE(config->setHttpProxyAddress("bob:proxy2-secret@proxy.example:3128"));
    config->printConfig();

    EXPECT_TRUE(log.contains("Set hash *****"));
    EXPECT_TRUE(log.contains("proxyAutoConfigUrl: user information in a proxy URL is not taken: "
                             "http://*****@pac.example/proxy.pac"));
    EXPECT_TRUE(log.contains("httpProxyAddress: user information in a proxy URL is not taken: "
                             "*****@proxy.example:3128"));
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    }
    for (const char* masked : {"userPassword = *****", "userPasswordHash = *****", "httpProxyCredentials = *****",
                               "turnHashedPassword = *****"}) {
        EXPECT_TRUE(log.contains(masked)) << masked;
    }
}

TEST_F(ConfigTest, TheLastStoreIsTheInstance)
{
    EXPECT_EQ(Config::instance(), nullptr);
    auto first = std::make_unique<Config>(true);
    EXPECT_EQ(Config::instance(), first.get());
    auto second = std::make_unique<Config>(true);
    EXPECT_TRUE(log.contains("ERROR: trying to create a second Config"));
    EXPECT_EQ(Config::instance(), second.get());
    second.reset();
    EXPECT_EQ(Config::instance(), nullptr);
}
