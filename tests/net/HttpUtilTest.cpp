#include "net/HttpUtil.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

namespace {

using testsupport::TempDir;

const std::string FIREFOX_DATA = std::string(VDC_SOURCE_DIR) + "/tests/net/data/firefox/";

std::vector<std::string>& traced()
{
    static std::vector<std::string> lines;
    return lines;
}

void collect(std::string className, std::string method, std::string text)
{
    traced().push_back(className + "|" + method + "|" + text);
}

bool wasTraced(const std::string& line)
{
    return std::find(traced().begin(), traced().end(), line) != traced().end();
}

class HttpUtilTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        traced().clear();
        http.setTraceFunction(&collect);
    }

    std::pair<std::string, std::string> parse(const std::string& url)
    {
        std::string host = "stale";
        std::string port = "stale";
        http.parseUrl(url, host, port);
        return {host, port};
    }

    HttpUtil http;
};

using HostPort = std::pair<std::string, std::string>;

TEST_F(HttpUtilTest, ParseUrlTable)
{
    const std::pair<std::string, HostPort> cases[] = {
        {"http://proxy.example.net:8080/path/x", {"proxy.example.net", "8080"}},
        {"HTTP://Proxy.example.net", {"Proxy.example.net", "80"}},
        {"https://secure.example.net", {"secure.example.net", "443"}},
        {"https://secure.example.net:0", {"secure.example.net", "443"}},
        {"proxy.example.net:3128", {"proxy.example.net", "3128"}},
        {"proxy.example.net", {"proxy.example.net", "80"}},
        {"proxy.example.net:0", {"proxy.example.net", "80"}},
        {"proxy.example.net:99999", {"proxy.example.net", "80"}},
        {"proxy.example.net:99999999999999999999", {"proxy.example.net", "80"}},
        {"proxy.example.net:8080abc", {"proxy.example.net", "8080abc"}},
        {" proxy.example.net : 3128 ", {"proxy.example.net", "3128"}},
        {"http://user:secret@proxy.example.net:8080/", {"user", "80"}},
        {":3128", {"", ""}},
        {"ftp://files.example.net:21", {"", ""}},
        {"http://", {"", ""}},
        {"", {"", ""}},
    };
    for (const auto& [url, expected] : cases) {
        EXPECT_EQ(parse(url), expected) << url;
    }
}

TEST(HttpUtilUserInfo, IsFoundAndMaskedForTheLog)
{
    struct Case {
        const char* url;
        bool found;
        const char* masked;
    };
    const std::vector<Case> cases = {
        {"http://user:secret@proxy:3128", true, "http://*****@proxy:3128"},
        {"user:secret@proxy:3128", true, "*****@proxy:3128"},
        {"https://us@er:p@ss@proxy/", true, "https://*****@proxy/"},
        {"http://proxy:3128", false, "http://proxy:3128"},
        {"http://pac.example/p.pac?who=a@b", false, "http://pac.example/p.pac?who=a@b"},
        {"http://u:p@pac.example/a@b.pac", true, "http://*****@pac.example/a@b.pac"},
        {"proxy", false, "proxy"},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HttpUtil::hasUserInfo(c.url), c.found) << c.url;
        EXPECT_EQ(HttpUtil::withoutUserInfo(c.url), c.masked) << c.url;
    }
}

TEST_F(HttpUtilTest, OverlongUrlsAreRefused)
{
    const std::string longUrl = "http://" + std::string(4980, 'a') + ".example.net:80/";
    EXPECT_EQ(parse(longUrl), HostPort("", ""));
    EXPECT_EQ(parse(std::string(1024, 'b')), HostPort("", ""));
    EXPECT_EQ(parse(std::string(1023, 'b')).second, "80");

    std::string host = "kept";
    std::string port = "kept";
    std::string secureHost = "kept";
    std::string securePort = "kept";
    http.parseProxyList(std::string(5000, ';'), host, port, secureHost, securePort);
    http.parseAdvanced("http=" + std::string(5000, 'x'), host, port, secureHost, securePort);
    EXPECT_EQ(host, "kept");
    EXPECT_EQ(traced().size(), 4u);
}

TEST_F(HttpUtilTest, ParseSimpleWritesOnlyTheCaseThatApplies)
{
    std::string host = "h";
    std::string port = "p";
    std::string secureHost = "sh";
    std::string securePort = "sp";
    http.parseSimple("https://s.example.net:444", host, port, secureHost, securePort);
    EXPECT_EQ(host, "h");
    EXPECT_EQ(port, "p");
    EXPECT_EQ(secureHost, "s.example.net");
    EXPECT_EQ(securePort, "444");
}

TEST_F(HttpUtilTest, ProxyListsAndEntries)
{
    struct Case {
        std::string list;
        std::string host, port, secureHost, securePort;
    } cases[] = {
        {"http=a.example:81;https=b.example:444;ftp=c.example:21", "a.example", "81", "b.example", "444"},
        {"HTTP=http://a.example", "a.example", "80", "", ""},
        {"https=b.example:0", "", "", "b.example", "443"},
        {"  a.example:82;b.example:83  ", "a.example", "82", "", ""},
        {"a.example", "a.example", "80", "", ""},
        {"http=", "", "", "", ""},
        {"noequals;http=x", "x", "80", "", ""},
    };
    for (const Case& c : cases) {
        std::string host, port, secureHost, securePort;
        http.parseProxyList(c.list, host, port, secureHost, securePort);
        EXPECT_EQ((std::vector<std::string>{host, port, secureHost, securePort}),
                  (std::vector<std::string>{c.host, c.port, c.secureHost, c.securePort}))
            << c.list;
    }
}

TEST_F(HttpUtilTest, TrimRemovesControlAndHighBytes)
{
    char text[] = " \t\x01\xe9host\xff \r\n";
    EXPECT_STREQ(HttpUtil::trim(text), "host");
    char blanks[] = " \t ";
    EXPECT_STREQ(HttpUtil::trim(blanks), "");
    EXPECT_EQ(HttpUtil::trim(nullptr), nullptr);
}

TEST_F(HttpUtilTest, PacUrlGivesHostAndPort)
{
    http.setPacScriptUrl("https://wpad.example.net/proxy.pac");
    EXPECT_EQ(http.getPacScriptUrl(), "https://wpad.example.net/proxy.pac");
    EXPECT_EQ(http.getPacScriptAddr(), "wpad.example.net");
    EXPECT_EQ(http.getPacScriptPort(), "443");
    EXPECT_TRUE(wasTraced("HttpUtil|getPacScriptUrl|https://wpad.example.net/proxy.pac"));
}

TEST_F(HttpUtilTest, FirefoxHttpProxy)
{
    http.setFirefoxProfileDir(FIREFOX_DATA + "http");
    ASSERT_TRUE(http.autoSearch());
    EXPECT_EQ(http.getHttpProxyAddr(), "proxy.example.net");
    EXPECT_EQ(http.getHttpProxyPort(), "3128");
    EXPECT_EQ(http.getHttpsProxyAddr(), "");
    EXPECT_EQ(http.getHttpProxyUrl(), "http://proxy.example.net:3128/");
    EXPECT_EQ(http.getHttpProxyUrlPlain(), "proxy.example.net:3128");
    EXPECT_TRUE(wasTraced("HttpUtil|readPrefsJs|Parsing: " + FIREFOX_DATA + "http/abc.default/prefs.js"));
    EXPECT_TRUE(wasTraced("HttpUtil|readPrefsJs|user_pref(\"network.proxy.http_port\", 3128);"));
    EXPECT_TRUE(wasTraced("HttpUtil|parsePrefsJsStringValue|Could not parse prefs.js: "
                          "user_pref(\"network.proxy.ssl\", \"\");"));
    EXPECT_TRUE(wasTraced("HttpUtil|readPrefsJs|HTTP proxy"));
    EXPECT_TRUE(wasTraced("HttpUtil|getHttpProxyUrl|http://proxy.example.net:3128/"));
}

TEST_F(HttpUtilTest, FirefoxPrefersTheSecureProxy)
{
    http.setFirefoxProfileDir(FIREFOX_DATA + "both");
    ASSERT_TRUE(http.autoSearch());
    EXPECT_EQ(http.getHttpProxyAddr(), "plain.example.net");
    EXPECT_EQ(http.getHttpProxyPort(), "8080");
    EXPECT_EQ(http.getHttpProxyUrl(), "https://secure.example.net:8443/");
    EXPECT_EQ(http.getHttpProxyUrlPlain(), "secure.example.net:8443");
}

TEST_F(HttpUtilTest, FirefoxPacScript)
{
    http.setFirefoxProfileDir(FIREFOX_DATA + "pac");
    ASSERT_TRUE(http.autoSearch());
    EXPECT_EQ(http.getPacScriptUrl(), "http://wpad.example.net/proxy.pac");
    EXPECT_EQ(http.getPacScriptAddr(), "wpad.example.net");
    EXPECT_EQ(http.getPacScriptPort(), "80");
    EXPECT_EQ(http.getHttpProxyUrl(), "");
    EXPECT_TRUE(wasTraced("HttpUtil|readPrefsJs|Pac script"));
}

TEST_F(HttpUtilTest, FirefoxDirectAndAuto)
{
    http.setFirefoxProfileDir(FIREFOX_DATA + "direct");
    ASSERT_TRUE(http.autoSearch());
    EXPECT_EQ(http.getHttpProxyAddr(), "");
    EXPECT_EQ(http.getHttpProxyUrlPlain(), "");
    EXPECT_TRUE(wasTraced("HttpUtil|readPrefsJs|Direct connection"));

    http.setFirefoxProfileDir(FIREFOX_DATA + "auto");
    ASSERT_TRUE(http.autoSearch());
    EXPECT_EQ(http.getPacScriptUrl(), "");
    EXPECT_TRUE(wasTraced("HttpUtil|readPrefsJs|Auto"));
}

TEST_F(HttpUtilTest, AutoSearchStartsFresh)
{
    http.setFirefoxProfileDir(FIREFOX_DATA + "both");
    ASSERT_TRUE(http.autoSearch());
    http.setFirefoxProfileDir(FIREFOX_DATA + "direct");
    ASSERT_TRUE(http.autoSearch());
    EXPECT_EQ(http.getHttpProxyUrl(), "");
}

TEST_F(HttpUtilTest, PrefsJsMustLieInASubfolder)
{
    http.setFirefoxProfileDir(FIREFOX_DATA + "toplevel");
    EXPECT_FALSE(http.autoSearch());
    EXPECT_TRUE(wasTraced("HttpUtil|readFirefoxPrefs|Could not find prefs.js file in path (or any sub directory): " +
                          FIREFOX_DATA + "toplevel"));

    http.setFirefoxProfileDir("");
    EXPECT_FALSE(http.autoSearch());
    EXPECT_TRUE(wasTraced("HttpUtil|readFirefoxPrefs|Could not find prefs.js file in path (or any sub directory): "));
}

TEST_F(HttpUtilTest, MissingProfileFolderAndFile)
{
    http.setFirefoxProfileDir("/nonexistent/firefox");
    EXPECT_FALSE(http.autoSearch());
    EXPECT_TRUE(wasTraced("HttpUtil|findFiles|Could not open dir: /nonexistent/firefox, reason: "
                          "No such file or directory"));
    EXPECT_FALSE(http.readPrefsJs("/nonexistent/prefs.js"));
    EXPECT_TRUE(wasTraced("HttpUtil|readPrefsJs|Could not open: /nonexistent/prefs.js"));
}

TEST_F(HttpUtilTest, DefaultProfileFolderIsBelowHome)
{
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        GTEST_SKIP() << "HOME is not set";
    }
    EXPECT_EQ(HttpUtil().getFirefoxProfileDir(), std::string(home) + "/.mozilla/firefox");
}

TEST_F(HttpUtilTest, FindFilesFollowsLinksButNotLoops)
{
    TempDir profile;
    std::filesystem::create_directories(profile.path() / "p1" / "deep");
    profile.write("p1/deep/prefs.js", "user_pref(\"network.proxy.type\", 4);\n");
    std::filesystem::create_directory(profile.path() / "a0");
    profile.write("a0/prefs.js.bak", ""); // sorts first, but is no prefs.js
    std::filesystem::create_directory_symlink(profile.path(), profile.path() / "p1" / "deep" / "up");
    std::filesystem::create_directory_symlink(profile.path() / "p1", profile.path() / "alias");

    const std::vector<std::string> entries = http.findFiles(profile.str());
    const std::vector<std::string> expected = {
        ".",
        "..",
        "a0",
        "a0/.",
        "a0/..",
        "a0/prefs.js.bak",
        "alias",
        "alias/.",
        "alias/..",
        "alias/deep",
        "alias/deep/.",
        "alias/deep/..",
        "alias/deep/prefs.js",
        "alias/deep/up",
        "p1",
        "p1/.",
        "p1/..",
        "p1/deep",
        "p1/deep/.",
        "p1/deep/..",
        "p1/deep/prefs.js",
        "p1/deep/up",
    };
    EXPECT_EQ(entries, expected);

    http.setFirefoxProfileDir(profile.str());
    ASSERT_TRUE(http.autoSearch());
    EXPECT_TRUE(wasTraced("HttpUtil|readPrefsJs|Parsing: " + profile.str() + "/alias/deep/prefs.js"));
    EXPECT_TRUE(wasTraced("HttpUtil|readPrefsJs|Auto"));
}

// A line of 2047 characters, the longest that is read whole.
std::string longestLine()
{
    std::string line = "user_pref(\"network.proxy.http_port\", 1234);";
    line.insert(10, std::string(2047 - line.size(), ' '));
    return line;
}

TEST_F(HttpUtilTest, PrefsJsLineRules)
{
    TempDir dir;
    dir.write("prefs.js", "user_pref(\"network.proxy.http\", \"first.example\");\n"
                          "  user_pref(\"network.proxy.http\", \"indented.example\");\n"
                          "user_pref(\"network.proxy.http\",\"nospace.example\");\n"
                          "user_pref(\"network.proxy.http\", \"later.example\");\n"
                          "user_pref(\"network.proxy.http_port\", );\n" +
                              longestLine() + "\n" + "user_pref(\"network.proxy.type\", 1);\n" +
                              std::string(3000, ' ') + "\n" +
                              "user_pref(\"network.proxy.http\", \"after.example\");\n");
    ASSERT_TRUE(http.readPrefsJs(dir.file("prefs.js")));
    EXPECT_EQ(http.getHttpProxyAddr(), "later.example");
    EXPECT_EQ(http.getHttpProxyPort(), "1234");
    EXPECT_EQ(http.getHttpProxyUrl(), "http://later.example:1234/");
    EXPECT_TRUE(wasTraced("HttpUtil|parsePrefsJsIntValue|Could not parse prefs.js: "
                          "user_pref(\"network.proxy.http_port\", );"));
}

TEST_F(HttpUtilTest, PrefsJsValueParsers)
{
    std::string value = "old";
    http.parsePrefsJsIntValue("user_pref(\"network.proxy.type\", 2);", value);
    EXPECT_EQ(value, "2");
    http.parsePrefsJsStringValue("user_pref(\"network.proxy.http\", \"a \\\"q\\\"\");", value);
    EXPECT_EQ(value, "a \\\"q\\\"");
    http.parsePrefsJsStringValue("user_pref(\"network.proxy.http\", \"unterminated", value);
    EXPECT_EQ(value, "a \\\"q\\\"");
}

TEST_F(HttpUtilTest, OtherBrowsersAreNotImplemented)
{
    EXPECT_EQ(http.getDefaultBrowser(), HttpUtil::FIREFOX);
    EXPECT_FALSE(http.readMozillaPrefs());
    EXPECT_FALSE(http.readNetscapePrefs());
    EXPECT_FALSE(http.readOperaPrefs());
    EXPECT_FALSE(http.readInternetOptions());
    EXPECT_TRUE(wasTraced("HttpUtil|readOperaPrefs|Not implemented"));
    EXPECT_TRUE(wasTraced("HttpUtil|readInternetOptions|"));
}

} // namespace
