// The daemon's start: from its exec to "Entering reactor loop" in its log, against the project's
// own stun-test from exec to exit (it prints its usage and ends), taken alternately in the same
// run. Both are started with posix_spawn and the same environment; the daemon gets a fresh
// configuration folder each run (so it writes its settings file and opens a new log, as on a
// first start), its SIP and command ports chosen free, and is stopped with SIGTERM afterwards
// (not timed). The log is polled every 0.2 ms, which may add that much to a daemon run.
#include "SampleStats.h"

#include <benchmark/benchmark.h>

#include "support/TempDir.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const std::string DAEMON = std::string(VDC_BINARY_DIR) + "/vdclient";
const std::string STUN_TEST = std::string(VDC_BINARY_DIR) + "/stun-test";
const int RUNS = 10;
const auto RUN_LIMIT = std::chrono::seconds(20);

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

pid_t spawn(const std::vector<std::string>& arguments)
{
    std::vector<std::string> storage = arguments;
    std::vector<char*> argv;
    for (std::string& argument : storage)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int freePort(int type)
{
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

bool logHolds(const std::string& path, const std::string& text)
{
    std::ifstream in(path);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str().find(text) != std::string::npos;
}

// Milliseconds from exec to the line; -1 when it never came.
double daemonStart()
{
    testsupport::TempDir dir;
    dir.write("vdclient.cfg", "[Net]\nlocalAddress=127.0.0.1\n[Sip]\nlocalSipPort=" +
                                  std::to_string(freePort(SOCK_DGRAM)) + "\n[Cli]\ncliPort=" +
                                  std::to_string(freePort(SOCK_STREAM)) + "\n");
    const std::string log = dir.file("logs/vdclient0.log");
    const Clock::time_point start = Clock::now();
    const pid_t pid = spawn({DAEMON, "-c", dir.str()});
    if (pid < 0)
        return -1;
    double ms = -1;
    while (Clock::now() - start < RUN_LIMIT) {
        if (logHolds(log, "Entering reactor loop")) {
            ms = msSince(start);
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return ms;
}

double stunTestRun()
{
    const Clock::time_point start = Clock::now();
    const pid_t pid = spawn({STUN_TEST});
    if (pid < 0)
        return -1;
    ::waitpid(pid, nullptr, 0);
    return msSince(start);
}

double loadAverage()
{
    std::ifstream in("/proc/loadavg");
    double load = 0;
    in >> load;
    return load;
}

void DaemonStart(benchmark::State& state)
{
    SampleStats daemon;
    SampleStats reference;
    const double loadBefore = loadAverage();
    for (auto _ : state) {
        for (int i = 0; i < RUNS; ++i) {
            if (const double ms = stunTestRun(); ms >= 0)
                reference.add(ms);
            if (const double ms = daemonStart(); ms >= 0)
                daemon.add(ms);
        }
    }
    state.counters["daemon_median_ms"] = daemon.median();
    state.counters["stun_test_median_ms"] = reference.median();
    state.counters["ratio"] = reference.median() > 0 ? daemon.median() / reference.median() : 0;
    state.counters["daemon_min_ms"] = daemon.min();
    state.counters["daemon_max_ms"] = daemon.max();
    state.counters["stun_test_min_ms"] = reference.min();
    state.counters["daemon_runs"] = static_cast<double>(daemon.count());
    state.counters["load_before"] = loadBefore;
    state.counters["load_after"] = loadAverage();
}

BENCHMARK(DaemonStart)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
