/*
 * Runs the two PAC script getters against scripted servers on loopback and checks what their
 * listener hears. Most tests go through fetch(), which makes a getter, starts it, turns the
 * reactor until an outcome is recorded and then a little longer to catch a second one. Tables pair
 * a server's script with the expected outcome, and further tests look at the request bytes, log
 * lines, timing, failed starts and getters that are dropped early. The servers' answers are put
 * together by the small helpers at the top, which leave the framing exactly as each case needs it.
 */
#include "proxy/HttpGetterEss.h"
#include "proxy/HttpGetterSimple.h"

#include "proxy/HttpCompression.h"
#include "proxy/HttpContentRecorder.h"
#include "support/LoopbackSocket.h"
#include "support/ReactorLoop.h"
#include "support/ScriptedTcpPeer.h"
#include "support/TraceCapture.h"
#include "util/Reactor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using proxytest::compressed;
using proxytest::delivers;
using proxytest::expectOutcome;
using proxytest::fails;
using proxytest::GetterKind;
using proxytest::HttpContentRecorder;
using proxytest::Outcome;
using proxytest::rejects;
using proxytest::Wrapper;
using testsupport::runFor;
using testsupport::runUntil;
using testsupport::ScriptedTcpPeer;
using Steps = std::vector<ScriptedTcpPeer::Step>;

const GetterKind ESS = GetterKind::ESS;
const GetterKind SIMPLE = GetterKind::SIMPLE;
// The simple getter's failure for any status other than 200, and also when the server closes or
// stays silent without sending a byte.
const char* const NO_200 = "Did not receive 200 OK from server";
// The limit is written out here and in the table below (4194305, and 400001 in hex, are one more),
// while the oversized body is built from MAX_SCRIPT_SIZE. A new limit has to be entered in all of
// these places.
const std::string TOO_LARGE = "PAC script from 127.0.0.1 is too large (more than 4194304 bytes)";
const std::string SCRIPT = "function FindProxyForURL(url, host) {\r\n  return \"PROXY p1:8080; DIRECT\";\r\n}\r\n";

// Uses the steady clock, so a change of the system time during a test cannot bend the measured
// waits.
double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each header passed in must bring its own CR LF; the one added here is the blank line that ends
// the head. With no headers the result is just the status line and that blank line.
std::string head(const std::string& status, const std::string& headers)
{
    return "HTTP/1.1 " + status + "\r\n" + headers + "\r\n";
}

// The length counts the body as it is sent, so a compressed body is announced with its compressed
// size. Lines in more go before it and need their own CR LF.
std::string withLength(const std::string& body, const std::string& more = "", const std::string& status = "200 OK")
{
    return head(status, more + "Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
}

std::string chunk(const std::string& data)
{
    // Room for the longest 64-bit size: 16 hex digits, CR LF and the terminating zero make 19
    // characters. A piece of 16 bytes starts with "10", since chunk sizes are hexadecimal.
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
}

// The request's head is read whole before the script plays.
Steps answer(Steps steps)
{
    // Reading the request first also matters for scripts that close: a socket closed with unread
    // input may send a reset, and the getter could then lose a reply already on its way.
    steps.insert(steps.begin(), ScriptedTcpPeer::expectUntil("\r\n\r\n"));
    return steps;
}

ScriptedTcpPeer::Step reply(std::string bytes)
{
    return ScriptedTcpPeer::reply(std::move(bytes));
}

// Gives each test a reactor of its own and ignores SIGPIPE while it runs, because a write to a
// socket the other side has closed would otherwise end the whole test program. The earlier handler
// is put back afterwards.
class HttpGetterTest : public ::testing::Test {
protected:
    void SetUp() override { previousPipe_ = signal(SIGPIPE, SIG_IGN); }
    void TearDown() override { signal(SIGPIPE, previousPipe_); }

    static std::string urlOf(const ScriptedTcpPeer& peer, const std::string& path = "/proxy.pac")
    {
        return "http://127.0.0.1:" + std::to_string(peer.port()) + path;
    }

    // Starts a getter and runs the reactor until its outcome, then a while longer so that a
    // second report would show. Answers what get() answered.
    bool fetch(GetterKind kind, const std::string& url, HttpContentRecorder& listener, double seconds = 5)
    {
        // The getter lives only until fetch() returns, so nothing can reach the caller's listener
        // later. Tests that need to abort or delete a getter midway make their own.
        const std::unique_ptr<HttpGetter> getter = proxytest::makeGetter(kind, HttpUrl::parse(url), &listener);
        const bool started = getter->get();
        // Even a start that fails at once must not be reported from within get(): the caller may
        // still be storing the getter, so reports wait for the reactor.
        EXPECT_EQ(listener.outcomes(), 0) << "reported inside get()";
        EXPECT_TRUE(runUntil(
            reactor, [&] { return listener.outcomes() > 0; }, seconds));
        // This extra time is part of what a caller measures around fetch(), which is why some
        // timing tests subtract 0.1.
        runFor(reactor, 0.1);
        EXPECT_EQ(listener.outcomes(), 1);
        EXPECT_EQ(listener.lateReports, 0);
        return started;
    }

    Reactor reactor;
    sighandler_t previousPipe_ = SIG_DFL;
};

// What the server does with its one connection, and the single outcome the named getter must
// report for it.
struct FetchCase {
    const char* name;
    GetterKind kind;
    Steps steps;
    Outcome outcome;
};

// The body must already be in chunk framing, unlike the one given to withLength(); that lets a
// case pass broken, cut-off or oversized chunks.
std::string chunked(const std::string& body)
{
    return head("200 OK", "Transfer-Encoding: chunked\r\n") + body;
}

TEST_F(HttpGetterTest, EachAnswerEndsInItsOneOutcome)
{
    // One byte over the limit, 4194305 in all, so it tells a limit that is inclusive from one that
    // is off by one.
    const std::string big(HttpGetter::MAX_SCRIPT_SIZE + 1, 'x');
    const std::string gz = compressed(SCRIPT, Wrapper::GZIP);
    // 64 MiB of blanks shrink to well under 1 MB. The compressed body therefore passes the size
    // limit, and only a check on the inflated output can stop it.
    const std::string bomb = compressed(std::string(64u * 1024 * 1024, ' '), Wrapper::GZIP);
    // The cases named "first" mostly leave the connection open, because a length, a last chunk or
    // an error has to end the fetch by itself; they close only where the close is the point. The
    // "fallback" cases all end with a close, which makes the simple getter judge at once instead
    // of after its quiet second. The waits of 50 ms inside a reply keep its pieces from arriving
    // as one read.
    const FetchCase cases[] = {
        {"first: body by length over several reads", ESS,
         answer({reply(head("200 OK", "Content-Length: 10\r\n")), ScriptedTcpPeer::wait(50), reply("01234"),
                 ScriptedTcpPeer::wait(50), reply("56789")}),
         delivers("0123456789")},
        {"first: bytes after the length are not the script", ESS, answer({reply(withLength("body") + "EXTRA")}),
         delivers("body")},
        {"first: length 0", ESS, answer({reply(withLength(""))}), delivers("")},
        {"first: a length written without a blank", ESS,
         answer({reply(head("200 OK", "Content-Length:4\r\n") + "body")}), delivers("body")},
        {"first: a coding under the chunks is refused", ESS,
         answer({reply(head("200 OK", "Transfer-Encoding: gzip, chunked\r\n") + "0\r\n\r\n")}),
         fails("Invalid Transfer-Encoding \"gzip, chunked\" from 127.0.0.1")},
        {"first: header names in any case", ESS, answer({reply(head("200 OK", "content-length: 4\r\n") + "body")}),
         delivers("body")},
        {"first: without a length the close ends the body", ESS,
         answer({reply(head("200 OK", "") + "var a;"), ScriptedTcpPeer::wait(50), reply("var b;"),
                 ScriptedTcpPeer::close()}),
         delivers("var a;var b;")},
        {"first: chunked, complete with the last chunk while the server stays", ESS,
         answer({reply(chunked("5;ext=1\r\nhello\r\n")), ScriptedTcpPeer::wait(50),
                 reply("6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n")}),
         delivers("hello world")},
        {"first: chunk size not a number", ESS, answer({reply(chunked("zz\r\nhello\r\n"))}),
         fails("Malformed chunked body from 127.0.0.1")},
        {"first: closed at once", ESS, {ScriptedTcpPeer::close()}, fails("Lost connection to 127.0.0.1")},
        {"first: closed inside the header", ESS,
         answer({reply("HTTP/1.1 200 OK\r\nContent-Le"), ScriptedTcpPeer::close()}),
         fails("Lost connection to 127.0.0.1")},
        {"first: closed before the length is reached", ESS,
         answer({reply(head("200 OK", "Content-Length: 100\r\n") + "short"), ScriptedTcpPeer::close()}),
         fails("Lost connection to 127.0.0.1")},
        {"first: closed inside the chunks", ESS, answer({reply(chunked("5\r\nhel")), ScriptedTcpPeer::close()}),
         fails("Lost connection to 127.0.0.1")},
        {"first: redirection", ESS, answer({reply(head("302 Found", "Location: http://elsewhere/\r\n"))}),
         rejects(302, "Redirections not supported.")},
        {"first: 300, the first redirection code", ESS, answer({reply(head("300 Multiple Choices", ""))}),
         rejects(300, "Redirections not supported.")},
        {"first: not found", ESS, answer({reply(withLength("<p>no</p>", "", "404 Not Found"))}),
         rejects(404, "Error response HTTP/1.1 404 Not Found retrieveing {url}")},
        {"first: status not a number, body still taken", ESS,
         answer({reply(head("abc OK", "Content-Length: 4\r\n") + "body")}), delivers("body")},
        {"first: length not a number", ESS, answer({reply(head("200 OK", "Content-Length: 12abc\r\n"))}),
         fails("Invalid Content-Length \"12abc\" from 127.0.0.1")},
        {"first: length too large", ESS, answer({reply(head("200 OK", "Content-Length: 4194305\r\n"))}),
         fails(TOO_LARGE)},
        {"first: length beyond any number", ESS,
         answer({reply(head("200 OK", "Content-Length: 99999999999999999999999\r\n"))}), fails(TOO_LARGE)},
        {"first: body without length grows too large", ESS, answer({reply(head("200 OK", "") + big)}),
         fails(TOO_LARGE)},
        {"first: chunks grow too large", ESS, answer({reply(chunked("400001\r\n" + big))}), fails(TOO_LARGE)},
        {"first: endless header", ESS, answer({reply("HTTP/1.1 200 OK\r\nX-Long: " + big)}),
         fails("Response header from 127.0.0.1 is too large")},

        {"fallback: the body after the header, judged at the close", SIMPLE,
         answer({reply(withLength(SCRIPT)), ScriptedTcpPeer::close()}), delivers(SCRIPT)},
        {"fallback: closed at once", SIMPLE, {ScriptedTcpPeer::close()}, fails(NO_200)},
        {"fallback: chunked", SIMPLE,
         answer({reply(chunked("4;x\r\nvar \r\n2\r\nx;\r\n0\r\n\r\n")), ScriptedTcpPeer::close()}), delivers("var x;")},
        {"fallback: chunked written without a blank", SIMPLE,
         answer({reply(head("200 OK", "Transfer-Encoding:chunked\r\n") + "2\r\nx;\r\n0\r\n\r\n"),
                 ScriptedTcpPeer::close()}),
         delivers("x;")},
        {"fallback: a coding under the chunks is refused", SIMPLE,
         answer(
             {reply(head("200 OK", "Transfer-Encoding: gzip, chunked\r\n") + "0\r\n\r\n"), ScriptedTcpPeer::close()}),
         fails("Unsupported transfer encoding gzip, chunked from 127.0.0.1")},
        {"fallback: closed before the length is reached", SIMPLE,
         answer({reply(head("200 OK", "Content-Length: 100\r\n") + "short"), ScriptedTcpPeer::close()}),
         fails("Incomplete body from 127.0.0.1")},
        {"fallback: gzip", SIMPLE,
         answer({reply(withLength(gz, "Content-Encoding: gzip\r\n")), ScriptedTcpPeer::close()}), delivers(SCRIPT)},
        {"fallback: deflate, zlib-wrapped", SIMPLE,
         answer({reply(withLength(compressed(SCRIPT, Wrapper::ZLIB), "Content-Encoding: deflate\r\n")),
                 ScriptedTcpPeer::close()}),
         delivers(SCRIPT)},
        {"fallback: deflate, raw", SIMPLE,
         answer({reply(withLength(compressed(SCRIPT, Wrapper::RAW), "Content-Encoding: Deflate\r\n")),
                 ScriptedTcpPeer::close()}),
         delivers(SCRIPT)},
        {"fallback: gzip in chunks", SIMPLE,
         answer({reply(head("200 OK", "Transfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n") +
                       chunk(gz.substr(0, 16)) + chunk(gz.substr(16)) + "0\r\n\r\n"),
                 ScriptedTcpPeer::close()}),
         delivers(SCRIPT)},
        {"fallback: 404 whose body says 200 OK", SIMPLE,
         answer({reply(withLength("HTTP/1.1 200 OK", "", "404 Not Found")), ScriptedTcpPeer::close()}), fails(NO_200)},
        {"fallback: 201 is not 200", SIMPLE,
         answer({reply(withLength("x", "", "201 Created")), ScriptedTcpPeer::close()}), fails(NO_200)},
        {"fallback: status 2000 is not 200", SIMPLE,
         answer({reply(withLength("x", "", "2000 OK")), ScriptedTcpPeer::close()}), fails(NO_200)},
        {"fallback: header never ends", SIMPLE,
         answer({reply("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"), ScriptedTcpPeer::close()}),
         fails("Did not find CR NL CR NL in input")},
        {"fallback: gzip that is not", SIMPLE,
         answer({reply(withLength(SCRIPT, "Content-Encoding: gzip\r\n")), ScriptedTcpPeer::close()}),
         fails("Could not inflate the gzip body from 127.0.0.1 (corrupt)")},
        {"fallback: gzip cut short", SIMPLE,
         answer({reply(withLength(gz.substr(0, 30), "Content-Encoding: gzip\r\n")), ScriptedTcpPeer::close()}),
         fails("Could not inflate the gzip body from 127.0.0.1 (truncated)")},
        {"fallback: an encoding not asked for", SIMPLE,
         answer({reply(withLength(SCRIPT, "Content-Encoding: br\r\n")), ScriptedTcpPeer::close()}),
         fails("Unsupported content encoding br from 127.0.0.1")},
        {"fallback: chunk size not a number", SIMPLE,
         answer({reply(chunked("5\r\nhello\r\nzz\r\n")), ScriptedTcpPeer::close()}),
         fails("Malformed chunked body from 127.0.0.1")},
        {"fallback: closed before the last chunk", SIMPLE,
         answer({reply(chunked("5\r\nhello\r\n")), ScriptedTcpPeer::close()}),
         fails("Incomplete chunked body from 127.0.0.1")},
        {"fallback: body too large", SIMPLE, answer({reply(withLength(big)), ScriptedTcpPeer::close()}),
         fails(TOO_LARGE)},
        {"fallback: gzip bomb", SIMPLE,
         answer({reply(withLength(bomb, "Content-Encoding: gzip\r\n")), ScriptedTcpPeer::close()}), fails(TOO_LARGE)},
    };
    for (const FetchCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case has a new server on a port of its own, so the URL expected in a rejection
        // text is built from this peer.
        ScriptedTcpPeer peer(c.steps);
        HttpContentRecorder listener;
        // True for the failing cases as well: the connection can be started each time, and what
        // goes wrong shows only later.
        EXPECT_TRUE(fetch(c.kind, urlOf(peer), listener));
        expectOutcome(c.outcome, listener, urlOf(peer));
    }
}

TEST_F(HttpGetterTest, FirstGetterDeliversEachReadAsItComes)
{
    // Without the waits TCP could join the pieces into one read, and a getter that held the body
    // back would look the same as one that passes it on.
    ScriptedTcpPeer peer(
        answer({reply(head("200 OK", "Content-Type: application/x-ns-proxy-autoconfig\r\nContent-Length: 10\r\n")),
                ScriptedTcpPeer::wait(100), reply("01234"), ScriptedTcpPeer::wait(100), reply("56789")}));
    HttpContentRecorder listener;
    fetch(ESS, urlOf(peer), listener);
    EXPECT_EQ(listener.script, "0123456789");
    EXPECT_EQ(listener.contentType, "application/x-ns-proxy-autoconfig");
    EXPECT_GE(listener.inputs.size(), 2u) << "the body was held back instead of delivered per read";

    // With no length the getter cannot know which read is the last, so completion needs a report
    // of its own at the close, with no bytes in it.
    ScriptedTcpPeer closing(answer(
        {reply(head("200 OK", "") + "abc"), ScriptedTcpPeer::wait(100), reply("def"), ScriptedTcpPeer::close()}));
    HttpContentRecorder untilClose;
    fetch(ESS, urlOf(closing), untilClose);
    EXPECT_EQ(untilClose.script, "abcdef");
    ASSERT_GE(untilClose.inputs.size(), 2u);
    EXPECT_EQ(untilClose.inputs.back(), 0u) << "the close brings the last, empty, complete input";
}

TEST_F(HttpGetterTest, FirstGetterLogsWhatItRefusesOrLoses)
{
    const struct {
        Steps steps;
        std::string line;
    } cases[] = {
        {answer({reply(head("302 Found", ""))}), "Redirections not supported! Got 302. HTTP/1.1 302 Found"},
        {answer({reply(head("404 Not Found", ""))}), "Error response to my request! 404. HTTP/1.1 404 Not Found"},
        {answer({reply(withLength("x", "", "abc OK"))}), "Unable to parse error code ?HTTP/1.1 abc OK"},
        {answer({ScriptedTcpPeer::close()}), "Whops, connection's lost?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Created anew in each round, so a line logged for one case cannot satisfy the next.
        testsupport::TraceCapture capture("UTIL", "WARNING");
        ScriptedTcpPeer peer(c.steps);
        HttpContentRecorder listener;
        fetch(ESS, urlOf(peer), listener);
        EXPECT_TRUE(capture.contains(c.line));
    }
}

// Two fetches of the same script at once (a PacMan's getter beside another's) are told apart in
// the log by the getter's id in front of each of its lines.
TEST_F(HttpGetterTest, EachGettersLinesCarryItsOwnId)
{
    testsupport::TraceCapture capture("ALL", "DEBUG");
    ScriptedTcpPeer first(answer({reply(head("404 Not Found", ""))}));
    ScriptedTcpPeer second(answer({reply(head("404 Not Found", ""))}));
    ScriptedTcpPeer third(answer({reply(head("404 Not Found", "")), ScriptedTcpPeer::close()}));
    // Two getters of the same kind and one of the other, so the ids are compared both within a
    // kind and across kinds. Only the simple getter's server closes, which spares it the wait for
    // its timer.
    const struct {
        GetterKind kind;
        const ScriptedTcpPeer& peer;
    } fetches[] = {{ESS, first}, {ESS, second}, {SIMPLE, third}};
    // Declared before the getters, so the listeners are destroyed after them; the fixed array also
    // keeps their addresses valid while the getters hold them.
    HttpContentRecorder listeners[3];
    std::vector<std::unique_ptr<HttpGetter>> getters;
    for (const auto& f : fetches) {
        // The size is read before push_back adds the new getter, so the first one gets listener 0,
        // the second listener 1 and so on.
        getters.push_back(proxytest::makeGetter(f.kind, HttpUrl::parse(urlOf(f.peer)), &listeners[getters.size()]));
        getters.back()->get();
    }
    ASSERT_TRUE(runUntil(reactor, [&] {
        return listeners[0].outcomes() > 0 && listeners[1].outcomes() > 0 && listeners[2].outcomes() > 0;
    }));
    std::vector<std::string> ids;
    for (const auto& getter : getters) {
        // At least two lines per getter must start with its id, so a prefix on just one message is
        // not enough.
        ids.push_back(getter->logId());
        EXPECT_GE(capture.count(getter->logId() + ": "), 2) << ::testing::PrintToString(capture.lines());
    }
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(ids[1], ids[2]);
}

TEST_F(HttpGetterTest, RequestsAreSentByteForByte)
{
    const std::string ok = withLength("ok");
    // The whole head is compared, so a change in header order, letter case or blanks fails here,
    // such as a blank after "Accept:". The query must go out together with the path.
    ScriptedTcpPeer first({ScriptedTcpPeer::expect("GET /wpad/proxy.pac?v=1 HTTP/1.1\r\n"
                                                   "Accept:*/*\r\n"
                                                   "User-Agent: Tessaron/vdclient/1.0\r\n"
                                                   "Host: 127.0.0.1\r\n"
                                                   "\r\n"),
                           reply(ok)});
    HttpContentRecorder firstListener;
    fetch(ESS, urlOf(first, "/wpad/proxy.pac?v=1"), firstListener);
    EXPECT_EQ(first.report(), "");

    // This request offers gzip and deflate and the one above offers no encoding, which is why
    // compressed bodies appear only in the fallback cases of the table.
    ScriptedTcpPeer fallback(
        {ScriptedTcpPeer::expect(
             "GET /proxy.pac HTTP/1.1\r\n"
             "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, application/vnd.ms-excel, "
             "application/vnd.ms-powerpoint, application/msword, application/x-shockwave-flash, */*\r\n"
             "Accept-Language: no\r\n"
             "Accept-Encoding: gzip, deflate\r\n"
             "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1; .NET CLR 1.1.4322)\r\n"
             "Host: 127.0.0.1\r\n"
             "Connection: Keep-Alive\r\n"
             "\r\n"),
         reply(ok), ScriptedTcpPeer::close()});
    HttpContentRecorder fallbackListener;
    fetch(SIMPLE, urlOf(fallback), fallbackListener);
    EXPECT_EQ(fallback.report(), "");
    EXPECT_EQ(fallbackListener.script, "ok");
}

TEST_F(HttpGetterTest, FallbackJudgesASecondAfterTheLastReadOrRightAfterTheClose)
{
    testsupport::TraceCapture capture("TUNNEL", "INFO");
    // The full body arrives but the connection stays open, so the end of the fetch has to come
    // from the getter's timer and not from the length.
    ScriptedTcpPeer staying(answer({reply(withLength(SCRIPT))}));
    HttpContentRecorder listener;
    auto start = std::chrono::steady_clock::now();
    fetch(SIMPLE, urlOf(staying), listener);
    // Takes off the 0.1 seconds that fetch() adds after the outcome: a verdict after 1.0 seconds
    // measures as 1.1 and counts as 1.0. The upper bound is wide to allow for a busy machine.
    const double waited = secondsSince(start) - 0.1;
    EXPECT_EQ(listener.script, SCRIPT);
    EXPECT_GT(waited, 0.9);
    EXPECT_LT(waited, 3.0);

    ScriptedTcpPeer closing(answer({reply(withLength(SCRIPT)), ScriptedTcpPeer::close()}));
    HttpContentRecorder closed;
    start = std::chrono::steady_clock::now();
    fetch(SIMPLE, urlOf(closing), closed);
    // Well below the one-second timer, so this passes only if the close itself brings the verdict.
    EXPECT_LT(secondsSince(start) - 0.1, 0.5);
    EXPECT_EQ(closed.script, SCRIPT);
    for (const char* line :
         {"Create simple-getter", "Get pac-script from pacServerAddress = 127.0.0.1, pacPath = /proxy.pac",
          "Tcp connection is up", "Tcp connection lost"})
        EXPECT_TRUE(capture.contains(line)) << line;

    // Reads the request and never answers. The timer must therefore run without any read having
    // started it, or the getter would wait for ever.
    ScriptedTcpPeer silent({ScriptedTcpPeer::expectUntil("\r\n\r\n")});
    HttpContentRecorder nothing;
    start = std::chrono::steady_clock::now();
    fetch(SIMPLE, urlOf(silent), nothing);
    EXPECT_GT(secondsSince(start), 0.9);
    EXPECT_EQ(nothing.failures, std::vector<std::string>{NO_200});
    EXPECT_TRUE(capture.contains("Did not receive 200 OK"));
}

TEST_F(HttpGetterTest, FallbackHangsUpOnceItHasCollectedMoreThanItKeeps)
{
    // The 16 MiB beyond the getter's limit are more than socket buffers normally hold. Once the
    // getter hangs up, the server cannot hand the rest to the kernel and its sending has to fail.
    const std::string flood(HttpGetterSimple::MAX_COLLECTED + 16u * 1024 * 1024, 'x');
    ScriptedTcpPeer peer(answer({reply(head("200 OK", "") + flood)}));
    HttpContentRecorder listener;
    fetch(SIMPLE, urlOf(peer), listener);
    EXPECT_EQ(listener.failures, std::vector<std::string>{TOO_LARGE});
    // The peer's thread may still be pushing megabytes through loopback on a loaded machine.
    ASSERT_TRUE(runUntil(reactor, [&] { return peer.done(); }, 30.0));
    // Not printed: the report holds the whole reply.
    EXPECT_NE(peer.report().find("sending failed"), std::string::npos) << "the getter kept reading";
}

// Waits the real limit, so it stays one test that CTest runs beside the others.
TEST_F(HttpGetterTest, FirstGetterGivesUpOnAnAnswerThatNeverEnds)
{
    testsupport::TraceCapture capture("UTIL", "WARNING");
    // The head promises 100 bytes, only the 4 of "part" come and the connection stays open, so
    // neither length nor close can end the fetch and the getter's own limit must.
    ScriptedTcpPeer stalling(answer({reply(head("200 OK", "Content-Length: 100\r\n") + "part")}), 15000);
    HttpContentRecorder listener;
    const auto start = std::chrono::steady_clock::now();
    // The default of 5 seconds would give up before the getter does at 10, so the wait is the
    // getter's limit plus a margin.
    fetch(ESS, urlOf(stalling), listener, HttpGetterEss::TRANSFER_TIMEOUT_SECONDS + 5);
    const double waited = secondsSince(start);
    EXPECT_EQ(listener.failures,
              std::vector<std::string>{"Timed out after 10 s waiting for the PAC script from 127.0.0.1"});
    // Input is passed on as it arrives, so a listener may already hold part of a script when the
    // failure comes and must not take it for a whole one.
    EXPECT_EQ(listener.script, "part");
    EXPECT_GT(waited, HttpGetterEss::TRANSFER_TIMEOUT_SECONDS - 0.5);
    EXPECT_LT(waited, HttpGetterEss::TRANSFER_TIMEOUT_SECONDS + 3);
}

TEST_F(HttpGetterTest, AStartThatFailsIsReportedFromTheNextPass)
{
    // Binding finds a free port and closing gives it up again, so nothing listens there and a
    // connection is refused.
    int unusedPort = 0;
    ::close(testsupport::bindLoopback(SOCK_STREAM, unusedPort));
    const std::string refused = "http://127.0.0.1:" + std::to_string(unusedPort) + "/proxy.pac";
    const struct {
        GetterKind kind;
        std::string url;
        // False where the host or port is unusable and get() must answer false. True where the
        // answer depends on when the refusal shows, so get()'s result is then left unchecked and
        // only the reason is compared.
        bool mayStart;
        std::string reason;
    } cases[] = {
        {ESS, "http://no-such-host.invalid/proxy.pac", false, "Could not resolve no-such-host.invalid"},
        {SIMPLE, "http://no-such-host.invalid/proxy.pac", false, "Could not resolve no-such-host.invalid"},
        {ESS, "http://127.0.0.1:70000/proxy.pac", false, "Invalid port 70000 for 127.0.0.1"},
        {SIMPLE, "http://127.0.0.1:0/proxy.pac", false, "Invalid port 0 for 127.0.0.1"},
        // The refusal may come with the connect call or from the reactor.
        {ESS, refused, true, "Connection failed to 127.0.0.1"},
        {SIMPLE, refused, true, "Failed to set up connection to pac-script server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(proxytest::kindName(c.kind)) + " " + c.url);
        HttpContentRecorder listener;
        const bool started = fetch(c.kind, c.url, listener);
        if (!c.mayStart) {
            EXPECT_FALSE(started);
        }
        EXPECT_EQ(listener.failures, std::vector<std::string>{c.reason});
    }
}

TEST_F(HttpGetterTest, AGetterDestroyedBeforeItsStartFailureReportsNothing)
{
    // The reactor does not run while the getter exists, so its failure report is still pending
    // when the block ends. The destructor has to cancel it, or the pass afterwards would call a
    // listener on behalf of a deleted getter.
    for (GetterKind kind : {ESS, SIMPLE}) {
        HttpContentRecorder listener;
        {
            auto getter = proxytest::makeGetter(kind, HttpUrl::parse("http://no-such-host.invalid/"), &listener);
            EXPECT_FALSE(getter->get());
            // A second call is refused and must not queue another report.
            EXPECT_FALSE(getter->get()) << "started once";
        }
        runFor(reactor, 0.1);
        EXPECT_EQ(listener.outcomes(), 0) << proxytest::kindName(kind);
    }
}

TEST_F(HttpGetterTest, AbortOrDestructionMidFetchReportsNothing)
{
    // The order matters: the request has arrived before the abort, so the fetch is truly under
    // way, and the 0.4 seconds that follow outlast the server's wait of 200 ms, so the late reply
    // meets a getter that has been aborted.
    ScriptedTcpPeer peer(answer({ScriptedTcpPeer::wait(200), reply(withLength("late"))}));
    HttpContentRecorder listener;
    HttpGetterEss getter(HttpUrl::parse(urlOf(peer)), &listener);
    ASSERT_TRUE(getter.get());
    ASSERT_TRUE(runUntil(reactor, [&] { return !peer.received().empty(); }));
    getter.abort();
    runFor(reactor, 0.4);
    EXPECT_EQ(listener.outcomes(), 0);
    EXPECT_EQ(listener.inputs.size(), 0u);

    // Deleted while connected, with a timer running, and while still connecting.
    for (GetterKind kind : {ESS, SIMPLE}) {
        SCOPED_TRACE(proxytest::kindName(kind));
        // Five of the ten promised bytes keep the fetch unfinished for both kinds. The 0.1 seconds
        // below let the getter read them and stay far short of the simple getter's one-second
        // verdict, so its timer is still running at the deletion.
        ScriptedTcpPeer reading(answer({reply(head("200 OK", "Content-Length: 10\r\n") + "01234")}));
        HttpContentRecorder partial;
        auto connected = proxytest::makeGetter(kind, HttpUrl::parse(urlOf(reading)), &partial);
        ASSERT_TRUE(connected->get());
        ASSERT_TRUE(runUntil(reactor, [&] { return reading.done(); }));
        runFor(reactor, 0.1);
        connected.reset();

        // Deleted right after get() with no reactor pass between, so the getter has not yet been
        // told that its connection is up.
        ScriptedTcpPeer never({});
        HttpContentRecorder early;
        auto connecting = proxytest::makeGetter(kind, HttpUrl::parse(urlOf(never)), &early);
        ASSERT_TRUE(connecting->get());
        connecting.reset();

        // Longer than the simple getter's one second, so a timer left behind by a deleted getter
        // would go off here.
        runFor(reactor, 1.2);
        // Outcomes are counted and not inputs, because the first getter may rightly have passed on
        // the five bytes before it was deleted.
        EXPECT_EQ(partial.outcomes(), 0);
        EXPECT_EQ(early.outcomes(), 0);
    }
}

} // namespace
