// A host that ends without vdcStop, as the tray client does: the engine's log must still be
// whole, each line written once. The hosts are child processes that load libvdcSdk.so as an
// application does; they run side by side so that their logger threads, at the lowest
// priority, compete for the processors as on a busy machine.

#include "sdk/base/vdcSdk.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

using InitializeFunction = VdcConfigTable* (*)(int, int, VdcInitParams*);
using StartFunction = VdcStackTable* (*)(VdcCallbacks*, void*, char*, int);

enum class Ending { ExitOnMainThread, ExitOnApplicationThread, StopThenExit };

const char* endingName(Ending ending)
{
    switch (ending) {
    case Ending::ExitOnMainThread:
        return "exit on the main thread";
    case Ending::ExitOnApplicationThread:
        return "exit on an application thread";
    case Ending::StopThenExit:
        return "vdcStop, then exit";
    }
    return "?";
}

// Exit codes of a host that could not get as far as its ending.
enum HostFailure { NO_LIBRARY = 10, NOT_INITIALISED = 11, NOT_STARTED = 12 };

void ignoreChildEvent(void*, VdcEventState, VdcEventSubState, const char*) {}

// In the child: initialise and start the engine, make one call whose line is queued before the
// end, and end as told. DEBUG keeps the logger thread busy with the start-up lines at the end.
[[noreturn]] void runHost(const std::string& configDir, int port, Ending ending)
{
    void* library = dlopen((std::string(VDC_BINARY_DIR) + "/libvdcSdk.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    auto initialize = reinterpret_cast<InitializeFunction>(library ? dlsym(library, "do_VdcInitialize") : nullptr);
    auto start = reinterpret_cast<StartFunction>(library ? dlsym(library, "vdcStart") : nullptr);
    if (initialize == nullptr || start == nullptr)
        _exit(NO_LIBRARY);
    VdcInitParams params{configDir.c_str(), 2, nullptr, nullptr};
    VdcConfigTable* config = initialize(2, 1, &params);
    if (config == nullptr)
        _exit(NOT_INITIALISED);
    config->vdcSetLogLevel(VDC_LOG_DEBUG);
    VdcCallbacks callbacks{ignoreChildEvent};
    char error[1024] = "";
    VdcStackTable* stack = start(&callbacks, nullptr, error, sizeof error);
    if (stack == nullptr)
        _exit(NOT_STARTED);
    int configured = 0;
    for (int i = 0; i < 20; ++i)
        config->vdcGetSipPort(&configured);
    config->vdcSetSipPort(port);
    switch (ending) {
    case Ending::ExitOnMainThread:
        std::exit(0);
    case Ending::ExitOnApplicationThread:
        std::thread([] { std::exit(0); }).detach();
        for (;;)
            pause();
    case Ending::StopThenExit:
        stack->vdcStop();
        std::exit(0);
    }
    _exit(0);
}

struct Host {
    Host(Ending e, int p) : ending(e), port(p) {}
    Ending ending;
    int port;
    testsupport::TempDir dir;
    pid_t pid = -1;
};

// The exit code, or -1 when the host died by a signal or did not end in time (it is killed).
int waitForExit(pid_t pid, std::chrono::steady_clock::time_point deadline)
{
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(20ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

using testsupport::readLines;

int countContaining(const std::vector<std::string>& lines, const std::string& text)
{
    int n = 0;
    for (const std::string& line : lines)
        n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

// What is wrong with a host's log: numbers that repeat or skip, a trace line cut short, a line
// that should be there once and is not, or a file that was never closed.
std::vector<std::string> logProblems(const std::string& path, int port)
{
    static const std::regex numbered(R"(^ {0,4}(\d{1,5}) .*)");
    static const std::regex wholeTraceLine(R"(.*, tid=\d+, \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}$)");
    const std::string rule(45, '=');
    std::vector<std::string> lines = readLines(path);
    std::vector<std::string> problems;
    int expected = 1;
    for (const std::string& line : lines) {
        std::smatch m;
        if (std::regex_match(line, m, numbered)) {
            if (std::stoi(m[1]) != expected)
                problems.push_back("line " + std::to_string(expected) + " expected, found: " + line);
            expected = std::stoi(m[1]) + 1;
        }
        if (line.find(", tid=") != std::string::npos && !std::regex_match(line, wholeTraceLine))
            problems.push_back("cut: " + line);
    }
    const std::string once[] = {"======     Tessaron client version    ======", "Entering reactor loop",
                                "Client configuration: " + std::to_string(port) + " "};
    for (const std::string& text : once) {
        int n = countContaining(lines, text);
        if (n != 1)
            problems.push_back(std::to_string(n) + " times: " + text);
    }
    const std::vector<std::string> closing = {rule, "..Exiting .....", rule};
    if (lines.size() < 3 || std::vector<std::string>(lines.end() - 3, lines.end()) != closing)
        problems.push_back("not closed: " + std::to_string(lines.size()) + " lines");
    return problems;
}

TEST(HostExitLog, EveryLineOnceHoweverTheHostEnds)
{
    constexpr int kHostsPerEnding = 8;
    std::vector<std::unique_ptr<Host>> hosts;
    int port = 5100;
    for (Ending ending : {Ending::ExitOnMainThread, Ending::ExitOnApplicationThread, Ending::StopThenExit}) {
        for (int i = 0; i < kHostsPerEnding; ++i)
            hosts.push_back(std::make_unique<Host>(ending, port++));
    }
    std::fflush(nullptr); // nothing of ours for the children to write again
    for (auto& host : hosts) {
        host->pid = fork();
        ASSERT_GE(host->pid, 0);
        if (host->pid == 0)
            runHost(host->dir.str(), host->port, host->ending);
    }
    auto deadline = std::chrono::steady_clock::now() + 120s;
    for (auto& host : hosts) {
        SCOPED_TRACE(std::string(endingName(host->ending)) + ", port " + std::to_string(host->port));
        EXPECT_EQ(waitForExit(host->pid, deadline), 0);
        EXPECT_EQ(logProblems(host->dir.file("logs/vdclient0.log"), host->port), std::vector<std::string>{});
    }
}

} // namespace
