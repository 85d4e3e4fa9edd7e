#include "proxy/ProxyInfo.h"

#include "PacTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const char* const URL = "http://tunnel.example:8443/path";

TEST(ProxyInfoTest, ParsePacEntries)
{
    const struct {
        const char* answer;
        std::vector<std::string> entries;
    } cases[] = {
        {"PROXY p1:8080; PROXY p2; DIRECT", {"PROXY p1:8080", "PROXY p2:80", "DIRECT tunnel.example:8443"}},
        {"proxy p1:3128", {"PROXY p1:3128"}},
        {"PROXY p1:8080; p2:8081", {"PROXY p1:8080", "PROXY p2:8081"}}, // the kind carries over
        {"SOCKS s:1080; p2:8081", {"SOCKS s:1080", "SOCKS p2:8081"}},
        {"p2:8081", {"DIRECT p2:8081"}},
        {"PROXY p1:8080;", {"PROXY p1:8080"}},
        {"PROXY p1:8080;;DIRECT", {"PROXY p1:8080", "DIRECT tunnel.example:8443", "DIRECT tunnel.example:8443"}},
        {"PROXY p1:8080; ", {"PROXY p1:8080", "DIRECT tunnel.example:8443"}},
        {";", {"DIRECT tunnel.example:8443"}},
        {"", {}},
        {"PROXY", {"PROXY PROXY:80"}},
        {"SOCKS s", {"SOCKS s:80"}},
        {"DIRECT anything", {"DIRECT tunnel.example:8443"}},
        {"WHATEVER ", {"DIRECT tunnel.example:8443"}},
        {"   PROXY p:1;   DIRECT", {"PROXY p:1", "DIRECT tunnel.example:8443"}},
        {"PROXY p:70000; PROXY q:-1; PROXY r:x", {"PROXY p:4464", "PROXY q:65535", "PROXY r"}}, // 16 bits, atoi
        {"PROXY p1:8080; PROXY p1:8080", {"PROXY p1:8080", "PROXY p1:8080"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pactest::shown(ProxyInfo::parsePacEntries(c.answer, URL)), c.entries) << c.answer;
}

TEST(ProxyInfoTest, DirectTakesTheHostAndPortOfTheQueriedUrl)
{
    EXPECT_EQ(ProxyInfo::parsePacEntry("DIRECT", "tunnel.example", ProxyInfo::PROXY),
              ProxyInfo("tunnel.example", 80, ProxyInfo::DIRECT));
    EXPECT_EQ(ProxyInfo::parsePacEntry("", "https://t.example:443/x", ProxyInfo::PROXY),
              ProxyInfo("t.example", 443, ProxyInfo::DIRECT));
    EXPECT_EQ(ProxyInfo::parsePacEntry("h:81", URL, ProxyInfo::SOCKS), ProxyInfo("h", 81, ProxyInfo::SOCKS));
}

TEST(ProxyInfoTest, ToString)
{
    EXPECT_EQ(ProxyInfo("h", 0, ProxyInfo::PROXY).toString(), "PROXY h");
    EXPECT_EQ(ProxyInfo("h", 1080, ProxyInfo::SOCKS).toString(), "SOCKS h:1080");
    EXPECT_EQ(ProxyInfo("h", 80, ProxyInfo::DIRECT).toString(), "DIRECT");
    EXPECT_EQ(ProxyInfo("h:8080", ProxyInfo::PROXY).toString(), "PROXY h:8080");
}

} // namespace
