// The scripted peer's own failure reports: the tests that use it only see them when they fail.
#include "support/ScriptedTcpPeer.h"

#include "net/LoopbackPeer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using testsupport::ScriptedTcpPeer;

namespace {

// Sleeps between looks while the peer gets on with its script, so the script must advance without
// help from this thread. The last look at done() also counts a script that ended right at the
// deadline.
bool awaitDone(const ScriptedTcpPeer& peer)
{
    // Three seconds is far above the 200 ms and 100 ms limits the tests pass, so the peer's own
    // time-out is reported before this wait gives up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!peer.done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return peer.done();
}

TEST(ScriptedTcpPeerTest, AFailedStepIsNamedWithWhatArrivedForIt)
{
    using P = ScriptedTcpPeer;
    // The expected reports hold line ends in escaped form: the peer receives a real CR and LF but
    // prints them as backslash sequences.
    struct Case {
        const char* what;
        std::vector<ScriptedTcpPeer::Step> script;
        std::string clientSends;
        bool clientCloses;
        std::string report;
    } cases[] = {
        {"other bytes",
         {P::expect("GET ")},
         "PUT /",
         false,
         "step 1 of 1 (expect \"GET \"): other bytes arrived; arrived for it: \"PUT /\""},
        {"another line",
         {P::expectLine("HTTP/1.0 200 OK")},
         "HTTP/1.0 407 Proxy\r\n",
         false,
         "step 1 of 1 (expect line \"HTTP/1.0 200 OK\"): another line arrived; arrived for it: "
         "\"HTTP/1.0 407 Proxy\\r\\n\""},
        {"delimiter never comes",
         {P::expectUntil("\r\n\r\n")},
         "Host: a\r\n",
         false,
         "step 1 of 1 (expect until \"\\r\\n\\r\\n\"): timed out after 200 ms; arrived for it: \"Host: a\\r\\n\""},
        {"client closes early",
         {P::expect("abc")},
         "ab",
         true,
         "step 1 of 1 (expect \"abc\"): the client closed the connection; arrived for it: \"ab\""},
        {"second step",
         {P::expectLine("one"), P::reply("ok"), P::expect("two")},
         "one\nthree",
         false,
         "step 3 of 3 (expect \"two\"): other bytes arrived; arrived for it: \"three\""},
    };
    for (const Case& c : cases) {
        ScriptedTcpPeer peer(c.script, 200);
        int client = looptest::rawConnect(looptest::loopback(static_cast<unsigned short>(peer.port())));
        ASSERT_GE(client, 0) << c.what;
        ::send(client, c.clientSends.data(), c.clientSends.size(), MSG_NOSIGNAL);
        // Closes only the sending side: the peer meets the end of the stream after "ab", short of
        // its three bytes.
        if (c.clientCloses)
            ::shutdown(client, SHUT_WR);
        EXPECT_TRUE(awaitDone(peer)) << c.what;
        EXPECT_EQ(peer.report(), c.report) << c.what;
        // The report shows what arrived for the failed step, received() the whole stream: in the
        // last case "three" against "one\nthree".
        EXPECT_EQ(peer.received(), c.clientSends) << c.what;
        ::close(client);
    }
}

TEST(ScriptedTcpPeerTest, NoClientAndUnfinishedScriptsAreReported)
{
    ScriptedTcpPeer lonely({ScriptedTcpPeer::reply("hello")}, 100);
    ASSERT_TRUE(awaitDone(lonely));
    EXPECT_EQ(lonely.report(), "no client connected within 100 ms");

    // Nobody connects and the report is read at once, so the first step is still pending.
    ScriptedTcpPeer waiting({ScriptedTcpPeer::expect("x"), ScriptedTcpPeer::close()});
    EXPECT_EQ(waiting.report(), "step 1 of 2 (expect \"x\") not done yet");
}

} // namespace
