// What a trace of the proxy exchange may show.

#include "tunnel/base/HeaderSecretMask.h"

#include <gtest/gtest.h>

namespace {

// Pins which parts of HTTP header text are replaced by ***** before it is shown. A table runs
// whole texts through the static maskText, a few bare values go through maskChallenge, and the
// last test feeds one stream to a mask object in two chunks, which needs state kept between the
// calls. Proxy-Authorization loses its entire value, scheme included, while a challenge header
// keeps its scheme and loses only the token after NTLM or Negotiate.
TEST(HeaderSecretMaskTest, HidesCredentialsAndConnectionTokensOnly)
{
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"CONNECT h:443 HTTP/1.0\r\nProxy-Authorization: Basic YW5uOnM=\r\n\r\n",
         "CONNECT h:443 HTTP/1.0\r\nProxy-Authorization: *****\r\n\r\n"},
        {"proxy-authorization: Digest username=\"ann\", response=\"1f\"\r\n", "proxy-authorization: *****\r\n"},
        {"Host: h\r\nPROXY-AUTHORIZATION:NTLM TlRMTVNTUAAB\r\nPragma: no-cache\r\n",
         "Host: h\r\nPROXY-AUTHORIZATION: *****\r\nPragma: no-cache\r\n"},
        {"HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM TlRMTVNTUAACAAAA\r\nProxy-Authenticate: Basic realm=\"p\"\r\n",
         "HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM *****\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"},
        {"proxy-authenticate: ntlm TlRM\r\n", "proxy-authenticate: ntlm *****\r\n"},
        {"Proxy-Authenticate: NTLM\r\nProxy-Authenticate: Digest nonce=\"n\"\r\n",
         "Proxy-Authenticate: NTLM\r\nProxy-Authenticate: Digest nonce=\"n\"\r\n"},
        {"X-Note: Proxy-Authorization: Basic abc\r\n", "X-Note: Proxy-Authorization: Basic abc\r\n"},
        // Tabs as separators, Negotiate tokens, and the server's own challenge header.
        {"Proxy-Authenticate: NTLM\tTlRMTVNTUAACAAAA\r\n", "Proxy-Authenticate: NTLM\t*****\r\n"},
        {"Proxy-Authenticate:\tnegotiate YIIGhgYGKwYB\r\n", "Proxy-Authenticate:\tnegotiate *****\r\n"},
        {"WWW-Authenticate: NTLM TlRMTVNTUAACAAAA\r\n", "WWW-Authenticate: NTLM *****\r\n"},
        {"Proxy-Authenticate: Negotiator x\r\nProxy-Authenticate: NTLMv2 x\r\n",
         "Proxy-Authenticate: Negotiator x\r\nProxy-Authenticate: NTLMv2 x\r\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HeaderSecretMask::maskText(c.text), c.shown);
}

TEST(HeaderSecretMaskTest, OneChallengeValue)
{
    // The value comes without its header name, and the separator after the scheme, here a tab,
    // stays as it came. A bare NTLM has no token and so gets no asterisks.
    EXPECT_EQ(HeaderSecretMask::maskChallenge("NTLM\tTlRMTVNTUAACAAAA"), "NTLM\t*****");
    EXPECT_EQ(HeaderSecretMask::maskChallenge("Digest nonce=\"n\""), "Digest nonce=\"n\"");
    EXPECT_EQ(HeaderSecretMask::maskChallenge("NTLM"), "NTLM");
}

TEST(HeaderSecretMaskTest, ASecretSplitOverChunksStaysHidden)
{
    const std::string stream = "HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM TlRMTVNTUAACAAAA\r\nVia: p\r\n\r\n";
    const std::string expected = "HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM *****\r\nVia: p\r\n\r\n";
    // Cuts from 1 to size - 1 leave both chunks non-empty, so the break falls once inside the
    // header name, the scheme, the token and every line end.
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        HeaderSecretMask mask;
        std::string shown = mask.mask(stream.data(), static_cast<int>(cut));
        // Only the joined output is compared: the first call may hold text back as long as the
        // second one hands it out.
        shown += mask.mask(stream.data() + cut, static_cast<int>(stream.size() - cut));
        EXPECT_EQ(shown, expected) << "cut at " << cut;
    }
}

} // namespace
