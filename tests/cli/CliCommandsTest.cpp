// The command table, its parser and its handlers, driven line by line as a client's commands.

#include "cli/CliCommands.h"
#include "cli/CliManager.h"
#include "cli/CliMask.h"
#include "cli/FakeCliEngine.h"
#include "sdk/core/ConfigListener.h"
#include "sdk/core/ConnectError.h"
#include "support/ConfigEngine.h"
#include "support/TempDir.h"
#include "util/Base64.h"
#include "util/LogHandler.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace {

// Keeps the masks in order of arrival, so comparing the whole list shows both what was announced
// and in how many announcements. The parameter mask has every bit set, so it singles out no
// parameter.
struct MaskRecorder : ConfigListener {
    std::vector<unsigned> masks;
    void onConfigChanged(unsigned mask) override { masks.push_back(mask); }
    unsigned getConfigParamMask() override { return ~0U; }
};

// Commands run through CliManager::answer without start() or a socket. Values a command passes on
// are recorded as text in fake.calls, settings it changes itself are read back from engine.config,
// and announced sees what was announced.
class CliCommandsTest : public ::testing::Test {
protected:
    // The configuration is given the address of a member, so TearDown takes it back while both
    // still exist: announced is declared last and would be destroyed before engine.
    void SetUp() override { engine.config.addListener(&announced); }
    void TearDown() override { engine.config.removeListener(&announced); }

    std::string reply(const std::string& line)
    {
        bool stopAsked = false;
        return manager.answer("test", line, stopAsked);
    }
    // Proxy credentials are stored as the base64 of user and password joined by a colon, such as
    // "alice:s3cret"; this builds that form.
    std::string base64(const std::string& text)
    {
        return Base64::encode(reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned>(text.size()));
    }
    Config& config() { return engine.config; }

    testsupport::ConfigEngine engine;
    clitest::FakeCliEngine fake;
    // Declared after engine and fake, whose addresses it takes: members are built in the order of
    // declaration and destroyed in reverse.
    CliManager manager{&engine.config, &fake, "vdclient"};
    MaskRecorder announced;
};

struct LineCase {
    const char* line;
    std::string reply;
};

// The handlers run inside the test process, so the pid in the start and stop replies is the test's
// own.
const std::string PID = std::to_string(::getpid());

TEST_F(CliCommandsTest, ParserAnswersWithThePartsTexts)
{
    ASSERT_TRUE(config().setUserId("alice"));
    // The refusal text tells what was wrong: the mode word, the command name, the mode for that
    // command, or the number of values. Mode words are case sensitive, so "Set" is refused, and
    // two spaces are not taken as one, so "set  user a b" has no known command name.
    const std::vector<LineCase> cases{
        {"display user", "alice"},
        {"display user\n", "Unknown cmd name"}, // one command per read: the line feed is part of it
        {" ", "Too few parameters"},
        {"", "Too few parameters"},
        {"display", "Too few parameters"},
        {"Set user a b", "Unknown CLI mode, only set/display/start/stop/newlog/help allowed"},
        {"set  user a b", "Unknown cmd name"},
        {"set nosuch 1", "Unknown cmd name"},
        {"stop x", "Incorrect no of parameters"},
        {"start", "Too few parameters"},
        {"start /usr/bin/vdclient -c x", PID + " is already running"},
        {"stop", "stopped pid " + PID},
        {"set version 1", "Set mode not allowed for version"},
        {"display start", "Display mode not allowed for start"},
        {"set sipport", "Incorrect no of parameters"},
        {"set sipport 1 2", "Incorrect no of parameters"},
        {"display version 1", "Incorrect no of parameters"},
        {"set user alice", "Incorrect no of parameters"}, // passes the parser, refused by the handler
        {"set httpproxy", "set ignored (no changes)"},
        {"set httpproxy cred alice", "Incorrect no of arguments to optional parameter"},
        {"set httpproxy bogus", "Unknown option: bogus"},
        {"set httpproxy addr h:1 cred bob pw extra", "Unknown option: *****"}, // a mistyped password stays hidden
        {"display httpproxy addr", "-"},
        {"display httpproxy addr x", "Incorrect no of parameters"},
        {"display httpproxy bogus", "Unknown option: bogus"},
        {"display help", "_CLI_EMPTY_RESPONSE_"},
        {"display newlog", "_CLI_EMPTY_RESPONSE_"},
        {"display version", "3.0.0-0078"},
        // More values or options than an entry holds are refused, never cut.
        {"set servers 1 2 3 4 5 6 7 8 9 10 11", "Incorrect no of parameters"},
        {"set httpproxy auto auto auto auto auto auto auto auto auto auto auto", "Incorrect no of parameters"},
        {"set httpproxy cred a b cred c d cred e f cred g h cred i j cred k l", "Incorrect no of parameters"},
        {"start 1 2 3 4 5 6 7 8 9 10 11", "Incorrect no of parameters"},
    };
    for (const LineCase& c : cases) {
        EXPECT_EQ(reply(c.line), c.reply) << "line: '" << c.line << "'";
    }
    // Ten values are the most that servers takes: these pass, the eleven in the table are refused.
    // The handler gets them as one text joined by commas.
    EXPECT_EQ(reply("set servers 1 2 3 4 5 6 7 8 9 10"), "set succeeded");
    EXPECT_EQ(fake.calls.back(), "setProxyServerAddresses 1,2,3,4,5,6,7,8,9,10");
}

TEST_F(CliCommandsTest, StopIsAskedOnlyByAStopThatParsed)
{
    // One flag serves both calls: the refused "stop x" must leave it false, the parsed "stop" sets
    // it. answer() just reports the request, so the test process goes on.
    bool stopAsked = false;
    EXPECT_EQ(manager.answer("t", "stop x", stopAsked), "Incorrect no of parameters");
    EXPECT_FALSE(stopAsked);
    EXPECT_EQ(manager.answer("t", "stop", stopAsked), "stopped pid " + PID);
    EXPECT_TRUE(stopAsked);
}

TEST_F(CliCommandsTest, HelpListsEverySetAndDisplayUsage)
{
    const std::string help = reply("help me please");
    const std::string head = "usage: vdclient [[set|display] <cli-cmd> params...]|start <path>|stop]\n"
                             "\n"
                             "       vdclient set user <userid> <passwd>\n"
                             "       vdclient display user\n"
                             "\n"
                             "       vdclient set servers <address>\n";
    EXPECT_EQ(help.substr(0, head.size()), head);
    EXPECT_NE(help.find("\n       vdclient set sipport <address>\n"), std::string::npos);
    EXPECT_NE(help.find("\n       vdclient set httpproxy <option1> [<option2> [...]]\nwhere option: auto | direct | "
                        "addr <url> | script <url> | cred <userid> <passwd>\n       vdclient display httpproxy [auto] "
                        "| [direct] | [addr] | [script] | [cred]\n\n"),
              std::string::npos);
    // The blank lines on both sides show that log has a display usage and no set usage, while
    // httpproxy above lists both in one block.
    EXPECT_NE(help.find("\n\n       vdclient display log\n\n"), std::string::npos);
    EXPECT_NE(help.find("\n\n       vdclient help\n\n       vdclient newlog\n\n"), std::string::npos);
    // start and stop are named in the first usage line and have no block of their own further
    // down.
    EXPECT_EQ(help.find("start <path to executable>"), std::string::npos);
    EXPECT_EQ(help.find("vdclient stop"), std::string::npos);
    EXPECT_TRUE(help.ends_with("       vdclient display vds\n"));
}

TEST_F(CliCommandsTest, ConsoleModePrintsTheFailureWithAUsage)
{
    CliCommands console(&config(), &fake, true);
    // The size of the command table: adding or removing an entry changes this number.
    EXPECT_EQ(console.getCommandCount(), 44);
    struct ConsoleCase {
        const char* line;
        const char* printed;
    };
    // Which usage follows the failure depends on whether a command was found. Until then it is the
    // general one, under the program name passed to parseCommand, here "cli"; afterwards it is the
    // command's own, with the modes it allows: version has its display form alone, sipport has
    // both.
    const std::vector<ConsoleCase> cases{
        {"x", "Too few parameters\nusage: cli [[set|display] <cli-cmd> params...]|start <path>|stop|newlog|help]\n"},
        {"get user", "Unknown CLI mode, only set/display/start/stop/newlog/help allowed\n"
                     "usage: cli [[set|display] <cli-cmd> params...]|start <path>|stop|help]\n"},
        {"set nosuch 1", "Unknown cmd name\nusage: cli [[set|display] <cli-cmd> params...]|start <path>|stop]\n"},
        {"set version 1", "Set mode not allowed for version\nusage: cli display version\n"},
        {"display stop", "Display mode not allowed for stop\nusage: cli stop\n"},
        {"set sipport", "Incorrect no of parameters\nusage: cli set sipport <address>\n       cli display sipport\n"},
    };
    for (const ConsoleCase& c : cases) {
        structCliCommand* cmd = nullptr;
        std::string failure;
        ::testing::internal::CaptureStdout();
        // Stdout is captured around this single call, so a row sees its own output.
        // GetCapturedStdout below ends the capture, which has to happen before the next one
        // starts.
        EXPECT_FALSE(console.parseCommand("cli", c.line, &cmd, failure));
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed) << c.line;
        EXPECT_EQ(cmd, nullptr);
    }
}

struct SetCase {
    const char* line;
    std::string reply;
    std::string call; // empty: the command handler is not called
};

TEST_F(CliCommandsTest, SetCommandsReachTheCommandHandlerWithCheckedValues)
{
    // Checked values arrive converted: "always" and "locked" are recorded as 1, "auto" and
    // "unlock" as 0, and ports run from 0 to 65535 with both ends taken. What does not convert is
    // answered with a failure and calls nothing. A lone '-' clears: "set servers -" passes an
    // empty text, "set user -" an empty user and an empty password, hence the two blanks after
    // setUser. A third value for user is dropped, while turnCred refuses two values out of three.
    const std::vector<SetCase> cases{
        {"set localip 10.0.0.1", "set succeeded", "setLocalIPAddress 10.0.0.1"},
        {"set sipport 5070", "set succeeded", "setSipPort 5070"},
        {"set sipport 0", "set succeeded", "setSipPort 0"}, // a random port
        {"set sipport 65535", "set succeeded", "setSipPort 65535"},
        {"set sipport abc", "set failed, 'abc' is not a number from 0 to 65535", ""},
        {"set sipport 65536", "set failed, '65536' is not a number from 0 to 65535", ""},
        {"set sipport -1", "set failed, '-1' is not a number from 0 to 65535", ""},
        {"set sipport 50x", "set failed, '50x' is not a number from 0 to 65535", ""},
        {"set h323port 1720", "set succeeded", "setH323Port 1720"},
        {"set rasport 1719", "set succeeded", "setRasPort 1719"},
        {"set h245port 99999999999999", "set failed, '99999999999999' is not a number from 0 to 65535", ""},
        {"set h46019rtpport 4000", "set succeeded", "setH46019RtpPort 4000"},
        {"set tunnelmode always", "set succeeded", "setAlwaysTunnelMedia 1"},
        {"set tunnelmode auto", "set succeeded", "setAlwaysTunnelMedia 0"},
        {"set tunnelmode never", "set failed, unknown tunnel mode, legal input is 'always' and 'auto'", ""},
        {"set loglevel DEBUG", "set succeeded", "setLogLevel DEBUG"},
        {"set signalingmode tunnel", "set succeeded", "setSignalingMode tunnel"},
        {"set signalingmode tls",
         "set signalingmode failed, unknown mode. Valid modes are [udp | tcp | auto | tunneled]", ""},
        {"set servicemode locked", "set succeeded", "setServiceMode 1"},
        {"set servicemode unlock", "set succeeded", "setServiceMode 0"},
        {"set servicemode off", "set failed, unknown service mode. Valid modes are [lock | unlock]", ""},
        {"set enableIce yes", "set succeeded", "setIceEnabled 1"},
        {"set enableIce maybe", "set failed, unknown ICE enabled state 'maybe'", ""},
        {"set enableStun maybe", "set failed, unknown stun enabled state'maybe'", ""},
        {"set enableStun 0", "set succeeded", "setStunEnabled 0"},
        {"set enableTurn disabled", "set succeeded", "setTurnEnabled 0"},
        {"set enableTurn maybe", "set failed, unknown turn enabled state'maybe'", ""},
        {"set multiTcpConfigMode server", "set succeeded", "setMultiConfigMode 0"},
        {"set multiTcpConfigMode client", "set succeeded", "setMultiConfigMode 1"},
        {"set enableTurn 1", "set succeeded", "setTurnEnabled 1"},
        {"set multiTcpConfigMode both",
         "set failed, unknown multi-tcp config mode 'both', legal input is 'server' and 'client'", ""},
        {"set multiTcpOnAudio on", "set succeeded", "setEnableMultiOnAudio 1"},
        {"set multiTcpOnVideo off", "set succeeded", "setEnableMultiOnVideo 0"},
        {"set multiTcpOnVideo maybe", "set failed, unknown multi-tcp state 'maybe', legal input is 'on' and 'off'", ""},
        {"set iszrqb true", "set succeeded", "setIsZrqb 1"},
        {"set iszrqb off", "set succeeded", "setIsZrqb 0"},
        {"set iszrqb yes", "set failed, unknown ZRQB mode 'yes', legal input is 'on' and 'off'", ""},
        {"set h323regttl 60", "Parameter has no effect while NOT in ZRQB mode", ""},
        {"set nofrasservers 2", "Parameter has no effect while NOT in ZRQB mode", ""},
        {"set servers a b", "set succeeded", "setProxyServerAddresses a,b"},
        {"set servers -", "set succeeded", "setProxyServerAddresses "},
        {"set stunServers a b:3478", "set succeeded", "setStunServers a,b:3478"},
        {"set turnServers t", "set succeeded", "setTurnServers t"},
        {"set h46018servers a b c d", "set succeeded", "setH46018Servers a,b ,c,d"},
        {"set h46018servers a b c", "set succeeded", "setH46018Servers a,b ,c"},
        {"set h46018servers a b", "set succeeded", "setH46018Servers a,b"},
        {"set h46018servers a", "set succeeded", "setH46018Servers a"},
        {"set user alice secret ignored", "set succeeded", "setUser alice secret"},
        {"set user -", "set succeeded", "setUser  "},
        {"set turnCred u realm pw", "set succeeded", "setTurnCredentials u realm pw"},
        {"set turnCred -", "_CLI_EMPTY_RESPONSE_", "setTurnCredentials"},
        {"set turnCred u realm", "set failed, give a user, a realm and a password, or '-' to clear them", ""},
    };
    for (const SetCase& c : cases) {
        fake.calls.clear();
        EXPECT_EQ(reply(c.line), c.reply) << c.line;
        // An empty call column becomes an empty list, so a refused value that reached the handler
        // all the same fails here.
        EXPECT_EQ(fake.calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call}) << c.line;
    }
}

TEST_F(CliCommandsTest, ZrqbNumbersAreTakenInZrqbModeOnly)
{
    // Without this mode h323regttl and nofrasservers are refused before the handler, as the set
    // table above shows.
    ASSERT_TRUE(config().setIsH323Zrqb(true));
    // These numbers are not ports: the upper end is 2147483647, the largest 32-bit int, and
    // "seven" is refused with that range in the text.
    for (const SetCase& c : std::vector<SetCase>{{"set h323regttl 60", "set succeeded", "setH323RegTtl 60"},
                                                 {"set nofrasservers 2", "set succeeded", "setNofRasServers 2"},
                                                 {"set zrqbid 7", "set succeeded", "setRasServerAppId 7"},
                                                 {"set zrqbid seven",
                                                  "set failed, 'seven' is not a number from 0 to "
                                                  "2147483647",
                                                  ""}}) {
        fake.calls.clear();
        EXPECT_EQ(reply(c.line), c.reply) << c.line;
        EXPECT_EQ(fake.calls.size(), c.call.empty() ? 0U : 1U) << c.line;
    }
}

TEST_F(CliCommandsTest, HandlerRepliesPassUnchanged)
{
    // The fake now answers like a handler that refuses the value; its text has to reach the client
    // without a "set succeeded" or "set failed" added.
    fake.reply = "unknown log level: LOUD";
    EXPECT_EQ(reply("set loglevel LOUD"), "unknown log level: LOUD");
}

TEST_F(CliCommandsTest, LogSizeAndLogExcludeChangeTheConfigurationDirectly)
{
    // The current size is read rather than written out, so the test does not depend on the
    // default. Setting the same value again counts as no change.
    const int stored = config().getMaxLogFileSize();
    EXPECT_EQ(reply("set logsize " + std::to_string(stored)), "set ignored (no changes)");
    // Two checks stand behind the texts: the value has to be a number from 0 to 2147483647, and
    // then a size from 100 to 100000 KiB. 50 and 10 pass the first and fail the second, "lots"
    // fails the first.
    EXPECT_EQ(reply("set logsize 50"), "set failed, 50 KiB is not a log size from 100 to 100000 KiB");
    EXPECT_EQ(reply("set logsize 10"), "set failed, 10 KiB is not a log size from 100 to 100000 KiB");
    EXPECT_EQ(reply("set logsize lots"), "set failed, 'lots' is not a number from 0 to 2147483647");
    EXPECT_EQ(config().getMaxLogFileSize(), stored);
    EXPECT_TRUE(announced.masks.empty());

    EXPECT_EQ(reply("set logsize 2000"), "set succeeded");
    EXPECT_EQ(config().getMaxLogFileSize(), 2000);
    EXPECT_EQ(announced.masks, std::vector<unsigned>{CP_MAX_LOG_FILE_SIZE});

    // The words are stored joined by commas and shown joined by blanks. Repeating them gives the
    // stored text again, which changes nothing.
    EXPECT_EQ(reply("set logexclude SIP TCP"), "set succeeded");
    EXPECT_EQ(config().getLogGroupsExclude(), "SIP,TCP");
    EXPECT_EQ(reply("set logexclude SIP TCP"), "set ignored (no changes)");
    EXPECT_EQ(announced.masks.back(), unsigned{CP_LOG_GROUPS_EXCLUDE});
    EXPECT_EQ(reply("display logexclude"), "SIP TCP");
}

TEST_F(CliCommandsTest, HttpProxyOptionsAreAnnouncedOnce)
{
    // A new configuration has no proxy address, no script and no automatic detection, which is
    // what direct asks for, so nothing changes.
    EXPECT_EQ(reply("set httpproxy direct"), "set ignored (no changes)");
    // Turned on so that the next command has three settings to change. The setter itself announces
    // nothing; otherwise the list of one mask below would not match.
    ASSERT_TRUE(config().setAutoDetect(true));

    // The options given replace the earlier choice: address and script are stored, and auto, which
    // is not named, is switched off.
    EXPECT_EQ(reply("set httpproxy addr proxy.example:3128 script http://pac.example/p.pac"), "set succeeded");
    EXPECT_EQ(config().getHttpProxyAddress(), "proxy.example:3128");
    EXPECT_EQ(config().getProxyAutoConfigUrl(), "http://pac.example/p.pac");
    EXPECT_FALSE(config().getAutoDetect());
    EXPECT_EQ(announced.masks,
              std::vector<unsigned>{CP_HTTP_PROXY_ADDRESS | CP_PROXY_AUTO_CONFIG_URL | CP_AUTO_DETECT});

    EXPECT_EQ(reply("set httpproxy cred alice s3cret"), "set succeeded");
    EXPECT_EQ(config().getHttpProxyCredentials(), base64("alice:s3cret"));
    EXPECT_EQ(reply("set httpproxy cred alice s3cret"), "set ignored (no changes)");
    EXPECT_EQ(reply("display httpproxy cred"), "alice");
    // A '-' for both user and password clears the credentials to an empty text, not to the base64
    // of a lone colon.
    EXPECT_EQ(reply("set httpproxy cred - -"), "set succeeded");
    EXPECT_EQ(config().getHttpProxyCredentials(), "");

    // Credentials in a proxy URL are refused: they have an option of their own.
    EXPECT_EQ(
        reply("set httpproxy addr http://bob:pw@other.example:8080"),
        "set failed, credentials in a proxy URL are refused, give them with 'set httpproxy cred <userid> <passwd>'");
    EXPECT_EQ(config().getHttpProxyAddress(), "proxy.example:3128");

    EXPECT_EQ(reply("set httpproxy direct"), "set succeeded");
    EXPECT_EQ(reply("display httpproxy direct"), "true");
    // Automatic detection was already off, so its bit is missing: the mask names the settings that
    // changed, not those the command could touch.
    EXPECT_EQ(announced.masks.back(), unsigned{CP_HTTP_PROXY_ADDRESS | CP_PROXY_AUTO_CONFIG_URL});
}

// What no setting may keep is refused before anything is stored: a password in a proxy or script
// URL (the account has an option of its own), and a NUL byte, which the URL parser would drop
// unseen and the credentials would carry encoded into the file.
TEST_F(CliCommandsTest, HttpProxySettersRefuseCredentialsInUrlsAndNulBytes)
{
    using namespace std::string_literals;
    // The three settings start with values, so a refused line that cleared or replaced one of them
    // would show.
    ASSERT_TRUE(config().setHttpProxyAddress("proxy.example:3128"));
    ASSERT_TRUE(config().setProxyAutoConfigUrl("http://pac.example/p.pac"));
    ASSERT_TRUE(config().setHttpProxyCredentials(base64("alice:s3cret")));
    const std::string credentialsInUrl =
        "set failed, credentials in a proxy URL are refused, give them with 'set httpproxy cred <userid> <passwd>'";
    const std::string nulInAddress = "set failed, the proxy address cannot hold a NUL byte";
    const std::string nulInCredentials = "set failed, the credentials cannot hold a NUL byte";
    // line is a std::string because the const char* of LineCase would end at the first NUL.
    struct Row {
        std::string line;
        std::string reply;
    };
    // The s suffix builds the string from the literal's full length, so the NUL and what follows
    // it stay in. Take care with new rows: an octal digit right after \0 would be read as part of
    // the escape. A URL with a user and no password is refused like one with both.
    const std::vector<Row> rows{
        {"set httpproxy script http://user:pw@pac.example/p.pac", credentialsInUrl},
        {"set httpproxy script http://user@pac.example/p.pac", credentialsInUrl},
        {"set httpproxy addr http://user:pw@other.example:8080", credentialsInUrl},
        {"set httpproxy addr other.example:8080\0"s, nulInAddress},
        {"set httpproxy addr \0other.example:8080"s, nulInAddress},
        {"set httpproxy script http://pac.example/p\0.pac"s, "set failed, the script URL cannot hold a NUL byte"},
        {"set httpproxy cred bob p\0w"s, nulInCredentials},
        {"set httpproxy cred b\0ob pw"s, nulInCredentials},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(CliMask::escapeControl(row.line));
        EXPECT_EQ(reply(row.line), row.reply);
        // The rows share one configuration, so the values are checked after each row and a change
        // is pinned on the line that made it.
        EXPECT_EQ(config().getHttpProxyAddress(), "proxy.example:3128");
        EXPECT_EQ(config().getProxyAutoConfigUrl(), "http://pac.example/p.pac");
        EXPECT_EQ(config().getHttpProxyCredentials(), base64("alice:s3cret"));
    }
    EXPECT_TRUE(announced.masks.empty());
}

TEST_F(CliCommandsTest, DisplayWithoutSipManagerAnswersNotRunning)
{
    // The fake has no SIP manager until runSipManager() is called. Registrations and calls then
    // show a heading without rows, dump says "Not running." and status is empty, while settings
    // still come from the configuration. A column of the httpproxy table is as wide as its wider
    // cell plus one blank: auto stands over false, five characters and one, so two blanks follow
    // auto.
    const std::vector<LineCase> cases{
        {"display registrations", "UserID Address Protocol Mode TTL(s) ClientType"},
        {"display calls", "Caller Callee Call-ID MediaMethod Streams State"},
        {"display dump", "Not running."},
        {"display status", "_CLI_EMPTY_RESPONSE_"},
        {"display statusdetail", "0 NotRunning The client is not running (no reply on 127.0.0.1:22445)"},
        {"display tunnelport", "0"},
        {"display fwtype", "NotRunning"},
        {"display sipport", "5061"},
        {"display servers", "not set"},
        {"display localip", "0.0.0.0"},
        {"display tunnelmode", "auto"},
        {"display logexclude", "TCP UDP TIMER ALIVE UTIL MEDIA"},
        {"display servicemode", "unlocked"},
        {"display enableIce", "false (ICE is disabled)"},
        {"display enableTurn", "false (TURN is disabled)"},
        {"display multiTcpConfigMode", "server (multi-tcp configured by server)"},
        {"display iszrqb", "Not in ZRQB mode"},
        {"display h323regttl", "Parameter has no effect while NOT in ZRQB mode"},
        {"display zrqbid", "Parameter has no effect while NOT in ZRQB mode"},
        {"display httpproxy", "direct addr script cred auto  \ntrue   -    -      -    false "},
        {"display httpproxy cred", "-"},
        {"display httpproxy auto", "false"},
    };
    for (const LineCase& c : cases) {
        EXPECT_EQ(reply(c.line), c.reply) << c.line;
    }
    const std::string vds = reply("display vds");
    // The firewall type has a column in this table when a SIP manager runs, as a later test shows,
    // and none without it.
    EXPECT_EQ(vds.find("fwtype"), std::string::npos);
    EXPECT_TRUE(vds.ends_with("\n\nNot running. No registrations/calls.")) << vds;
}

TEST_F(CliCommandsTest, DisplayShowsSettings)
{
    ASSERT_TRUE(config().setProxyServerAddresses("t1.example,t2.example"));
    ASSERT_TRUE(config().setAlwaysTunnelMedia(true));
    ASSERT_TRUE(config().setMultiConfigMode(MULTI_CONFIG_CLIENT));
    ASSERT_TRUE(config().setEnableMultiOnAudio(true));
    ASSERT_TRUE(config().setLocalH46019RtpPort(4000));
    ASSERT_TRUE(config().setIsH323Zrqb(true));
    ASSERT_TRUE(config().setH323RegTtl(90));
    ASSERT_TRUE(config().setH46018Servers("gk.example"));
    ASSERT_TRUE(config().setTurnCredentials("tu", "trealm", "0123456789abcdef"));
    ASSERT_TRUE(config().setHttpProxyAddress("proxy.example:3128"));
    ASSERT_TRUE(config().setHttpProxyCredentials(base64("alice:pw")));
    // The RTCP port is shown as the RTP port plus one, 4000 giving 4001. Passwords stay hidden:
    // turnCred shows ***** and httpproxy just the user name. proxy.example:3128 has 18 characters,
    // so addr is followed by 15 blanks to fill a column of 19.
    const std::vector<LineCase> cases{
        {"display servers", "t1.example t2.example"},
        {"display tunnelmode", "always"},
        {"display multiTcpConfigMode", "client (multi-tcp configured by client)"},
        {"display multiTcpOnAudio", "on"},
        {"display h46019rtpport", "rtp=4000 rtcp=4001"},
        {"display iszrqb", "Running in ZRQB mode"},
        {"display h323regttl", "90 seconds"},
        {"display h46018servers", "Address of H323 Gatekeeper = gk.example"},
        {"display turnCred", "tu:trealm:*****"},
        {"display httpproxy", "direct addr               script cred  auto  \n"
                              "false  proxy.example:3128 -      alice false "},
        {"display httpproxy direct", "false"},
        {"display httpproxy addr", "proxy.example:3128"},
    };
    for (const LineCase& c : cases) {
        EXPECT_EQ(reply(c.line), c.reply) << c.line;
    }
    // A user name is shown when the decoded text has exactly one colon. "nocolon" has none and
    // "a:b:c" has two, so both read as if nothing were set.
    for (const char* stored : {"nocolon", "a:b:c"}) {
        ASSERT_TRUE(config().setHttpProxyCredentials(base64(stored)));
        EXPECT_EQ(reply("display httpproxy cred"), "-") << stored;
    }
}

TEST_F(CliCommandsTest, DisplayWithSipManagerShowsItsAnswers)
{
    fake.runSipManager();
    // The text starts with a line feed because it follows straight after the heading line in the
    // reply.
    fake.registrations = "\nalice@example 127.0.0.1:5060 UDP Direct 3600 phone";
    fake.status = "30 Connected The client is connected to a server";
    // With the configured port at 0, the 5099 in the reply can come from the running SIP manager
    // alone.
    ASSERT_TRUE(config().setLocalSipPort(0));
    EXPECT_EQ(reply("display sipport"), "5099");
    EXPECT_EQ(reply("display registrations"),
              "UserID Address Protocol Mode TTL(s) ClientType\nalice@example 127.0.0.1:5060 UDP Direct 3600 phone");
    EXPECT_EQ(reply("display status"), "30 Connected The client is connected to a server\nSIP messages shed: 0");
    fake.shed = 17;
    EXPECT_EQ(reply("display status"), "30 Connected The client is connected to a server\nSIP messages shed: 17");
    EXPECT_EQ(reply("display statusdetail"), "0 No problem");
    EXPECT_EQ(reply("display fwtype"), "Open");
    EXPECT_EQ(reply("display vds"), "tunnelmode signalingmode stun  turn  ice   fwtype \n"
                                    "auto       auto          false false false Open   \n\n"
                                    "\nalice@example 127.0.0.1:5060 UDP Direct 3600 phone\n");

    // With a connect error set, statusdetail gives its code and description instead of "0 No
    // problem", and vds adds the same text at its end. The expected text is built from the
    // ConnectError entry, so it follows a change made there.
    fake.connectError = ConnectError::TCP_LOST;
    const std::string detail = std::to_string(ConnectError::TCP_LOST->code) + " " + ConnectError::TCP_LOST->description;
    EXPECT_EQ(reply("display statusdetail"), detail);
    EXPECT_TRUE(reply("display vds").ends_with("\n\nError status: \n" + detail));
}

TEST_F(CliCommandsTest, AppendTablePadsToTheWiderCell)
{
    std::string names;
    std::string values;
    // Each call adds one column to both rows. stun and true are four wide and take five with the
    // separating blank; turn is widened to six to match false.
    CliCommands::AppendTable(names, values, "stun", "true");
    CliCommands::AppendTable(names, values, "turn", "false");
    EXPECT_EQ(names, "stun turn  ");
    EXPECT_EQ(values, "true false ");
    // "pad  " is five wide and already ends in blanks, so it gets no separating blank and x is
    // filled up to five.
    CliCommands::AppendTable(names, values, "x", "pad  ");
    EXPECT_EQ(names, "stun turn  x    ");
    EXPECT_EQ(values, "true false pad  ");
}

TEST(CliLogListing, ListsTheEngineLogFilesOfTheLogFolder)
{
    testsupport::TempDir dir;
    const std::string logs = dir.file("logs");
    std::filesystem::create_directory(logs);
    // The log folder has to be in the file before an engine is built on this directory, so the
    // test makes its own engine instead of using the fixture's.
    dir.write("vdclient.cfg", "[Logger]\nlogDir=" + logs + "\n");
    testsupport::ConfigEngine engine(dir.str());
    clitest::FakeCliEngine fake;
    CliManager manager(&engine.config, &fake, "vdclient");
    bool stopAsked = false;
    EXPECT_EQ(manager.answer("t", "display log", stopAsked), "no log files found");
    // Written with 1 before 0, so the sorted reply does not just follow creation. other.log has
    // another name and vdclient0.txt another extension, so both are left out.
    for (const char* name : {"vdclient1.log", "vdclient0.log", "other.log", "vdclient0.txt"}) {
        std::ofstream(logs + "/" + name) << "x";
    }
    EXPECT_EQ(manager.answer("t", "display log", stopAsked), logs + "/vdclient0.log, " + logs + "/vdclient1.log");
}

TEST(CliLogListing, ARelativeLogFolderIsTakenFromTheWorkingDirectory)
{
    testsupport::TempDir dir;
    // The working directory belongs to the whole process, so it is remembered here for the tests
    // that run later.
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    std::filesystem::create_directory("logs");
    std::ofstream("logs/vdclient0.log") << "x";
    testsupport::ConfigEngine engine; // no log folder set and no engine log: "logs"
    clitest::FakeCliEngine fake;
    CliManager manager(&engine.config, &fake, "vdclient");
    bool stopAsked = false;
    const std::string listed = manager.answer("t", "display log", stopAsked);
    // Restored once the reply is taken, since the listing resolves "logs" against the current
    // directory, and before the temporary directory is removed.
    std::filesystem::current_path(previous);
    // The working directory comes back from the system with symbolic links resolved, so the
    // expected path is resolved too.
    EXPECT_EQ(listed, std::filesystem::canonical(dir.path()).string() + "/logs/vdclient0.log");
}

// The engine as newlog reaches it: a configuration and a log handler.
struct LoggingEngine : testsupport::ConfigEngine {
    // Not owned: the test points it at handlers on its stack. Null stands for an engine without a
    // log.
    LogHandler* log = nullptr;
    LogHandler* getLogHandler() const override { return log; }
};

// newlog answers what happened: a rotation asked of the logger thread, or none, with the reason.
TEST(CliNewLog, AnswersWhetherTheLogRotates)
{
    testsupport::TempDir dir;
    LoggingEngine engine;
    clitest::FakeCliEngine fake;
    CliManager manager{&engine.config, &fake, "vdclient"};
    bool stopAsked = false;
    EXPECT_EQ(manager.answer("t", "newlog", stopAsked), "No logging is enabled - cannot rotate");

    // The two handlers differ in the second constructor argument: true makes this one synchronous,
    // false below gives the kind that can rotate. Each opens a folder of its own, so their files
    // do not meet.
    LogHandler synchronous("vdclient", true, false);
    ASSERT_TRUE(synchronous.open(dir.str() + "/sync", "vdclient", 64000, 4194304));
    engine.log = &synchronous;
    EXPECT_EQ(manager.answer("t", "newlog", stopAsked),
              "Synchronous logging is enabled - cannot rotate, logging continues in " + dir.str() +
                  "/sync/vdclient0.log");

    LogHandler asynchronous("vdclient", false, false);
    ASSERT_TRUE(asynchronous.open(dir.str() + "/async", "vdclient", 64000, 4194304));
    engine.log = &asynchronous;
    EXPECT_EQ(manager.answer("t", "newlog", stopAsked), "Flushed the old and started a new log file");
    // The handlers are declared after the engine and so destroyed before it; clearing the pointer
    // keeps it from outliving them.
    engine.log = nullptr;
}

} // namespace
