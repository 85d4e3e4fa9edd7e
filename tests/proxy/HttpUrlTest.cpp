/*
 * Checks how HttpUrl splits text into protocol, host, port, path and file, and how encode joins
 * the parts again. Text without a protocol or port gets http and 80, and encode leaves out port
 * 80, so the text written can differ from the text read. A second test starts from separate parts
 * instead of text and also covers copying.
 */
#include "proxy/HttpUrl.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct UrlCase {
    const char* text;
    const char* protocol;
    const char* host;
    int port;
    const char* path;
    const char* file;
    const char* encoded;
};

TEST(HttpUrlTest, TakesTextApartAndWritesItBack)
{
    // The port is the number its text begins with: "12ab" gives 12, while "abc" and the nothing
    // after "h:" give 0. As 0 is not the default 80, encode writes it out as ":0".
    const UrlCase cases[] = {
        // Only a host: protocol and "://" appear when written back.
        {"wpad", "http", "wpad", 80, "", "", "http://wpad"},
        {"http://pac.example.com:8080/wpad/proxy.pac", "http", "pac.example.com", 8080, "/wpad/proxy.pac", "/proxy.pac",
         "http://pac.example.com:8080/wpad/proxy.pac"},
        // No protocol-dependent default port.
        {"https://pac.example.com/proxy.pac", "https", "pac.example.com", 80, "/proxy.pac", "/proxy.pac",
         "https://pac.example.com/proxy.pac"},
        {"http://pac.example.com:80/proxy.pac", "http", "pac.example.com", 80, "/proxy.pac", "/proxy.pac",
         "http://pac.example.com/proxy.pac"},
        {"http://pac.example.com:abc/proxy.pac", "http", "pac.example.com", 0, "/proxy.pac", "/proxy.pac",
         "http://pac.example.com:0/proxy.pac"},
        {"http://h:12ab/", "http", "h", 12, "/", "/", "http://h:12/"},
        // Query and fragment stay in the path; the file starts at the last "/" of it all.
        {"http://h/a/b.pac?x=/y#f", "http", "h", 80, "/a/b.pac?x=/y#f", "/y#f", "http://h/a/b.pac?x=/y#f"},
        {"10.0.0.1:3128", "http", "10.0.0.1", 3128, "", "", "http://10.0.0.1:3128"},
        {"http://h:", "http", "h", 0, "", "", "http://h:0"},
        {"", "http", "", 80, "", "", "http://"},
    };
    for (const UrlCase& c : cases) {
        SCOPED_TRACE(c.text);
        const HttpUrl url = HttpUrl::parse(c.text);
        EXPECT_EQ(url.getProtocol(), c.protocol);
        EXPECT_EQ(url.getHost(), c.host);
        EXPECT_EQ(url.getPort(), c.port);
        EXPECT_EQ(url.getPath(), c.path);
        EXPECT_EQ(url.getFile(), c.file);
        EXPECT_EQ(url.encode(), c.encoded);
    }
}

TEST(HttpUrlTest, BuiltFromPartsIsPlainHttp)
{
    const HttpUrl defaultPort("tunnel.example.com", "/x");
    EXPECT_EQ(defaultPort.encode(), "http://tunnel.example.com/x");
    // Port 443 does not switch the protocol to https; it is written out like other ports that are
    // not 80.
    const HttpUrl withPort("tunnel.example.com", 443, "/");
    EXPECT_EQ(withPort.getProtocol(), "http");
    EXPECT_EQ(withPort.encode(), "http://tunnel.example.com:443/");
    const HttpUrl copy(withPort);
    EXPECT_EQ(copy.encode(), withPort.encode());
}

} // namespace
