// The PAC engine end to end: the script fetched from a server on loopback by the first getter,
// and again on a new connection by the fallback getter; every question answered exactly once.

#include "proxy/PacMan.h"

#include "proxy/PacScriptEngine.h"
#include "proxy/ProxyCallBack.h"
#include "support/LoopbackSocket.h"
#include "support/ReactorLoop.h"
#include "support/TraceCapture.h"
#include "util/Reactor.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::runFor;
using testsupport::runUntil;

std::string ok(const std::string& script)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\nContent-Length: " +
           std::to_string(script.size()) + "\r\n\r\n" + script;
}

const std::string NOT_FOUND = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

// Serves PAC script requests on loopback: the n-th connection gets the n-th response (the last
// one once they run out) after its request head, and is then closed.
class ScriptServer {
public:
    explicit ScriptServer(std::vector<std::string> responses) : responses_(std::move(responses))
    {
        listenFd_ = testsupport::bindLoopback(SOCK_STREAM, port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptServer()
    {
        stop_ = true;
        thread_.join();
        ::close(listenFd_);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/proxy.pac"; }
    int connections() const { return connections_; }

private:
    void serve()
    {
        while (!stop_) {
            pollfd p{listenFd_, POLLIN, 0};
            if (::poll(&p, 1, 20) != 1)
                continue;
            const int fd = ::accept(listenFd_, nullptr, nullptr);
            if (fd < 0)
                continue;
            const size_t n = static_cast<size_t>(connections_++);
            answer(fd, responses_[std::min(n, responses_.size() - 1)]);
            ::close(fd);
        }
    }

    void answer(int fd, const std::string& response)
    {
        std::string request;
        char buffer[1024];
        while (request.find("\r\n\r\n") == std::string::npos && !stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) != 1)
                continue;
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                return;
            request.append(buffer, static_cast<size_t>(got));
        }
        ::send(fd, response.data(), response.size(), MSG_NOSIGNAL);
    }

    std::vector<std::string> responses_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<int> connections_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A URL nothing listens on.
std::string deadUrl()
{
    int port = 0;
    ::close(testsupport::bindLoopback(SOCK_STREAM, port));
    return "http://127.0.0.1:" + std::to_string(port) + "/proxy.pac";
}

struct Answer {
    std::string url;
    std::string text; // the entries, or "failed: " and the reason
};

class Recorder : public ProxyCallBack {
public:
    void gotProxiesForUrl(std::string url, std::list<ProxyInfo> proxies) override
    {
        std::string text;
        for (const ProxyInfo& p : proxies)
            text += (text.empty() ? "" : "; ") + p.toString();
        record({url, text});
    }
    void failedRetrievingProxies(std::string url, std::string reason) override { record({url, "failed: " + reason}); }

    std::vector<Answer> answers;
    std::function<void()> then; // after each answer

private:
    void record(Answer a)
    {
        answers.push_back(std::move(a));
        if (then)
            then();
    }
};

const char* const TUNNEL = "http://tunnel.example:8443/";

std::string script(const std::string& body)
{
    return "function FindProxyForURL(url, host) {\n" + body + "\n}\n";
}

class PacManTest : public ::testing::Test {
protected:
    // A PacMan fetching from a new server with these responses, or from a port nothing listens
    // on; no answers recorded yet.
    std::unique_ptr<PacMan> startFresh(const std::vector<std::string>& responses)
    {
        recorder_.answers.clear();
        server_ = responses.empty() ? nullptr : std::make_unique<ScriptServer>(responses);
        return std::make_unique<PacMan>(server_ ? server_->url() : deadUrl());
    }

    // Runs the reactor until the recorder holds `count` answers, then a little longer to show
    // that no more follow.
    bool answered(size_t count, double seconds = 10)
    {
        const bool reached = runUntil(
            reactor_, [&] { return recorder_.answers.size() >= count; }, seconds);
        runFor(reactor_, 0.2);
        return reached && recorder_.answers.size() == count;
    }
    std::vector<std::string> texts() const
    {
        std::vector<std::string> all;
        for (const Answer& a : recorder_.answers)
            all.push_back(a.text);
        return all;
    }

    Reactor reactor_;
    Recorder recorder_;
    std::unique_ptr<ScriptServer> server_;
};

TEST_F(PacManTest, QuestionsWaitForTheScriptAndLaterOnesAreAnsweredOnALaterPass)
{
    ScriptServer server({ok(script("return 'PROXY p1:8080; PROXY p2; DIRECT';"))});
    PacMan pac(server.url());
    pac.getProxyForUri(&recorder_, TUNNEL);
    ASSERT_TRUE(answered(1));
    EXPECT_EQ(recorder_.answers[0].url, TUNNEL);
    EXPECT_EQ(recorder_.answers[0].text, "PROXY p1:8080; PROXY p2:80; DIRECT");

    pac.getProxyForUri(&recorder_, "http://other.example/", "other.example");
    EXPECT_EQ(recorder_.answers.size(), 1u) << "answered inside the question";
    ASSERT_TRUE(answered(2));
    EXPECT_EQ(recorder_.answers[1].text, "PROXY p1:8080; PROXY p2:80; DIRECT");
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(PacManTest, TheUrlAndHostReachTheScriptAsGiven)
{
    ScriptServer server({ok(script("return 'PROXY ' + host + ':' + url.length;"))});
    PacMan pac(server.url());
    const std::string url = "http://q\"u\\o\nte/\"); return 'DIRECT'; (\"";
    pac.getProxyForUri(&recorder_, url, "h\"o\\st");
    ASSERT_TRUE(answered(1));
    EXPECT_EQ(recorder_.answers[0].url, url);
    EXPECT_EQ(recorder_.answers[0].text, "PROXY h\"o\\st:" + std::to_string(url.size()));
}

// Part of the lifecycle: what the first fetch or evaluation gives, and what the questions asked
// before and after it get. "switch" rows fetch the script again on a new connection.
TEST_F(PacManTest, Lifecycle)
{
    const std::string plain = script("return 'PROXY p:1';");
    const struct {
        const char* name;
        std::vector<std::string> responses; // empty: nothing listens
        std::vector<std::string> waiting;   // what the questions asked at once get
        std::vector<std::string> later;     // what a question asked after those gets
        int connections;
    } cases[] = {
        {"script ok", {ok(plain)}, {"PROXY p:1", "PROXY p:1"}, {"PROXY p:1"}, 1},
        {"404, then the fallback finds the script",
         {NOT_FOUND, ok(plain)},
         {"failed: Error response HTTP/1.1 404 Not Found retrieveing http://127.0.0.1:",
          "failed: Error response HTTP/1.1 404 Not Found retrieveing http://127.0.0.1:"},
         {"PROXY p:1"},
         2},
        {"404 twice",
         {NOT_FOUND},
         {"failed: Error response HTTP/1.1 404", "failed: Error response HTTP/1.1 404"},
         {"failed: Trouble connecting for PAC script! Did not receive 200 OK from server"},
         2},
        {"connect failure",
         {},
         {"failed: Trouble connecting for PAC script! ", "failed: Trouble connecting for PAC script! "},
         {"failed: Trouble connecting for PAC script! "},
         0},
        {"script error, switch",
         {ok(script("return syntax error here;"))},
         {"failed: Script failed execution!", "failed: Script failed execution!"},
         {"failed: Script failed execution!"},
         2},
        {"non-string result, switch",
         {ok(script("return 42;"))},
         {"failed: Script executed okay, but returned crap?", "failed: Script executed okay, but returned crap?"},
         {"failed: Script executed okay, but returned crap?"},
         2},
        {"script error, then the fallback finds a good one",
         {ok(script("return syntax error here;")), ok(plain)},
         {"PROXY p:1", "PROXY p:1"},
         {"PROXY p:1"},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<PacMan> pac = startFresh(c.responses);
        for (size_t i = 0; i < c.waiting.size(); ++i)
            pac->getProxyForUri(&recorder_, TUNNEL);
        ASSERT_TRUE(answered(c.waiting.size())) << ::testing::PrintToString(texts());
        for (size_t i = 0; i < c.later.size(); ++i)
            pac->getProxyForUri(&recorder_, "http://later.example/");
        ASSERT_TRUE(answered(c.waiting.size() + c.later.size())) << ::testing::PrintToString(texts());
        const std::vector<std::string> got = texts();
        std::vector<std::string> expected = c.waiting;
        expected.insert(expected.end(), c.later.begin(), c.later.end());
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i].substr(0, expected[i].size()), expected[i]) << got[i];
        EXPECT_EQ(server_ ? server_->connections() : 0, c.connections);
    }
}

// Three questions wait; the client deletes the PacMan in the first answer, whichever path gives it.
TEST_F(PacManTest, AClientMayDeleteThePacManInsideAnyAnswer)
{
    const struct {
        const char* name;
        std::vector<std::string> responses; // empty: nothing listens
    } cases[] = {
        {"proxies", {ok(script("return 'PROXY p:1';"))}},
        {"fetch failure", {}},
        {"failed evaluation after the switch", {ok(script("return syntax error here;"))}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PacMan* pac = startFresh(c.responses).release();
        recorder_.then = [&pac] {
            delete pac;
            pac = nullptr;
        };
        for (int i = 0; i < 3; ++i)
            pac->getProxyForUri(&recorder_, TUNNEL);
        ASSERT_TRUE(answered(1));
        EXPECT_EQ(pac, nullptr);
    }
}

TEST_F(PacManTest, ARunawayScriptIsStoppedAndTheNextQuestionServedNormally)
{
    ScriptServer server({ok(script("if (host == 'loop') while (true) {}\nreturn 'PROXY a:1';"))});
    PacMan pac(server.url());
    testsupport::TraceCapture trace("TUNNEL", "WARNING");
    pac.getProxyForUri(&recorder_, "http://loop/", "loop");
    // Stopped twice: with the first script, and after the switch with the fallback's.
    ASSERT_TRUE(answered(1, 4 * PacScriptEngine::BUDGET.count() / 1000.0 + 5));
    EXPECT_EQ(recorder_.answers[0].text, "failed: Script failed execution!");
    EXPECT_TRUE(trace.contains("JS Error: RangeError: execution timeout"));
    pac.getProxyForUri(&recorder_, "http://fine/", "fine");
    ASSERT_TRUE(answered(2));
    EXPECT_EQ(recorder_.answers[1].text, "PROXY a:1");
}

// A stop of the engine cuts the script short: that question is the script's fault no more than
// the server's, so it neither fails nor switches to the fallback getter, and gets no answer.
TEST_F(PacManTest, AStopCutsTheScriptShortWithoutAnswerOrSwitch)
{
    ScriptServer server({ok(script("if (host == 'loop') while (true) {}\nreturn 'PROXY a:1';"))});
    PacMan pac(server.url());
    testsupport::TraceCapture trace("TUNNEL", "INFO");
    std::atomic<bool> done{false};
    std::thread stopper([&] {
        // Bounded by the budget: the script ends by itself if the line never shows.
        while (!done && !trace.contains("Running the script..."))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        PacScriptEngine::interruptEvaluations();
    });
    pac.getProxyForUri(&recorder_, "http://loop/", "loop");
    const bool logged = runUntil(
        reactor_, [&] { return trace.contains("Script stopped, the engine is stopping"); },
        2 * PacScriptEngine::BUDGET.count() / 1000.0 + 5);
    done = true;
    stopper.join();
    runFor(reactor_, 0.2);
    PacScriptEngine::allowEvaluations();
    ASSERT_TRUE(logged) << ::testing::PrintToString(trace.lines());
    EXPECT_TRUE(recorder_.answers.empty());
    EXPECT_FALSE(trace.contains("JS Error"));
    EXPECT_EQ(server.connections(), 1) << "no switch to the fallback getter";

    pac.getProxyForUri(&recorder_, "http://fine/", "fine");
    ASSERT_TRUE(answered(1));
    EXPECT_EQ(recorder_.answers[0].text, "PROXY a:1");
}

} // namespace
