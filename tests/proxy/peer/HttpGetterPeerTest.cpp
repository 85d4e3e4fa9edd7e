// Both getters against a real HTTP server on loopback: python3's http.server.

#include "proxy/HttpGetterEss.h"
#include "proxy/HttpGetterSimple.h"

#include "proxy/HttpContentRecorder.h"
#include "support/ReactorLoop.h"
#include "support/TempDir.h"
#include "util/Reactor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using proxytest::GetterKind;
using proxytest::HttpContentRecorder;

std::string findOnPath(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = dir + "/" + program;
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

// python3 -m http.server serving a folder on 127.0.0.1 and a port it picks itself (read back
// from what it prints, so no other program can take the port in between).
class HttpServerProcess {
public:
    HttpServerProcess(const std::string& folder, const std::string& logFile)
    {
        const std::string python = findOnPath("python3");
        if (python.empty()) {
            failure_ = "python3 is missing: install the Debian package python3";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        std::vector<std::string> args = {python,   "-u",        "-m",          "http.server", "0",
                                         "--bind", "127.0.0.1", "--directory", folder};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const int error = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            pid_ = -1;
            failure_ = "cannot start " + python;
            return;
        }
        port_ = waitForPort(logFile);
        if (port_ == 0)
            failure_ = "http.server did not say its port; its output:\n" + joined(testsupport::readLines(logFile));
    }

    ~HttpServerProcess()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    HttpServerProcess(const HttpServerProcess&) = delete;
    HttpServerProcess& operator=(const HttpServerProcess&) = delete;

    // Empty when the server is up.
    const std::string& failure() const { return failure_; }
    int port() const { return port_; }

private:
    int waitForPort(const std::string& logFile)
    {
        const std::regex serving("Serving HTTP on .* port ([0-9]+)");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            for (const std::string& line : testsupport::readLines(logFile)) {
                std::smatch match;
                if (std::regex_search(line, match, serving))
                    return std::stoi(match[1]);
            }
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return 0;
    }

    pid_t pid_ = -1;
    int port_ = 0;
    std::string failure_;
};

const std::string SCRIPT = "function FindProxyForURL(url, host) {\n  return \"PROXY proxy.example:3128; DIRECT\";\n}\n";

TEST(HttpGetterPeerTest, BothGettersAgainstARealServer)
{
    testsupport::TempDir root;
    const std::filesystem::path served = root.path() / "www";
    std::filesystem::create_directories(served / "wpad");
    root.write("www/proxy.pac", SCRIPT);
    HttpServerProcess server(served.string(), root.file("http.server.log"));
    ASSERT_EQ(server.failure(), "");
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

    Reactor reactor;
    const char* const NO_200 = "Did not receive 200 OK from server";
    const struct {
        GetterKind kind;
        std::string path;
        proxytest::Outcome outcome;
    } cases[] = {
        {GetterKind::ESS, "/proxy.pac", proxytest::delivers(SCRIPT)},
        {GetterKind::SIMPLE, "/proxy.pac", proxytest::delivers(SCRIPT)},
        {GetterKind::ESS, "/missing.pac",
         proxytest::rejects(404, "Error response HTTP/1.0 404 File not found retrieveing {url}")},
        {GetterKind::SIMPLE, "/missing.pac", proxytest::fails(NO_200)},
        // A folder named without its trailing "/" is redirected.
        {GetterKind::ESS, "/wpad", proxytest::rejects(301, "Redirections not supported.")},
        {GetterKind::SIMPLE, "/wpad", proxytest::fails(NO_200)},
    };
    for (const auto& c : cases) {
        const std::string url = base + c.path;
        SCOPED_TRACE(std::string(proxytest::kindName(c.kind)) + " " + url);
        HttpContentRecorder listener;
        {
            const auto getter = proxytest::makeGetter(c.kind, HttpUrl::parse(url), &listener);
            ASSERT_TRUE(getter->get());
            ASSERT_TRUE(testsupport::runUntil(reactor, [&] { return listener.outcomes() > 0; }));
            testsupport::runFor(reactor, 0.1);
        }
        EXPECT_EQ(listener.outcomes(), 1);
        EXPECT_EQ(listener.lateReports, 0);
        proxytest::expectOutcome(c.outcome, listener, url);
    }
}

} // namespace
