// The daemon's start: from its exec to "Entering reactor loop" in its log, against the project's
// own stun-test from exec to exit (it prints its usage and ends), taken alternately in the same
// run. Both are started with posix_spawn and the same environment; the daemon gets a fresh
// configuration folder each run (so it writes its settings file and opens a new log, as on a
// first start), its SIP and command ports chosen free, and is stopped with SIGTERM afterwards
// (not timed). The log is polled every 0.2 ms, which may add that much to a daemon run.
//
// Besides the headline (the line found in the file) each run shows when the daemon got there by
// the line's own time stamp, which leaves out the time the logger thread holds lines back to
// write them together; the stamp of its first line, after loading, reading the settings and
// opening the log; and the CPU time each program used: the daemon's summed over its threads when
// the line was found, stun-test's from its exit status. Stamps count whole milliseconds, so each
// is taken as the end of its millisecond (up to 1 ms late). Every run is printed, then the
// medians as counters.
#include "OtherProcessMeasures.h"
#include "SampleStats.h"

#include <benchmark/benchmark.h>

#include "support/TempDir.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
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
const std::string READY_LINE = "Entering reactor loop";
const std::string FIRST_LINE = "From config, log-groups";
const int RUNS = 10;
const auto RUN_LIMIT = std::chrono::seconds(20);

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double wallClockMs()
{
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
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

// The line holding that text, empty while there is none.
std::string logLine(const std::string& path, const std::string& text)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.find(text) != std::string::npos)
            return line;
    return {};
}

// The end of the millisecond of the line's "YYYY-mm-dd HH:MM:SS.mmm" local time stamp, as
// milliseconds since the epoch; -1 without one.
double lineStampMs(const std::string& line)
{
    const size_t at = line.rfind(", ");
    if (at == std::string::npos)
        return -1;
    std::tm local{};
    int ms = 0;
    if (std::sscanf(line.c_str() + at + 2, "%d-%d-%d %d:%d:%d.%d", &local.tm_year, &local.tm_mon, &local.tm_mday,
                    &local.tm_hour, &local.tm_min, &local.tm_sec, &ms) != 7)
        return -1;
    local.tm_year -= 1900;
    local.tm_mon -= 1;
    local.tm_isdst = -1;
    return static_cast<double>(std::mktime(&local)) * 1000 + ms + 1;
}

// The CPU time all threads of the process have run so far.
double processCpuMs(pid_t pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    double seconds = 0;
    if (DIR* dir = opendir(tasks.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.')
                seconds += benchmeasures::cpuSecondsOfThreadIn(pid, static_cast<pid_t>(std::atoi(entry->d_name)));
        }
        closedir(dir);
    }
    return seconds * 1000;
}

struct Run {
    double wallMs = -1; // exec to the line in the file, or to exit
    double stampMs = -1; // exec to the line's own time stamp
    double firstLineMs = -1; // exec to the first line's stamp
    double cpuMs = -1;
};

Run daemonStart()
{
    testsupport::TempDir dir;
    dir.write("vdclient.cfg", "[Net]\nlocalAddress=127.0.0.1\n[Sip]\nlocalSipPort=" +
                                  std::to_string(freePort(SOCK_DGRAM)) + "\n[Cli]\ncliPort=" +
                                  std::to_string(freePort(SOCK_STREAM)) + "\n");
    const std::string log = dir.file("logs/vdclient0.log");
    Run run;
    const double startWallMs = wallClockMs();
    const Clock::time_point start = Clock::now();
    const pid_t pid = spawn({DAEMON, "-c", dir.str()});
    if (pid < 0)
        return run;
    while (Clock::now() - start < RUN_LIMIT) {
        if (const std::string line = logLine(log, READY_LINE); !line.empty()) {
            run.wallMs = msSince(start);
            run.cpuMs = processCpuMs(pid);
            if (const double stamp = lineStampMs(line); stamp >= 0)
                run.stampMs = stamp - startWallMs;
            if (const double stamp = lineStampMs(logLine(log, FIRST_LINE)); stamp >= 0)
                run.firstLineMs = stamp - startWallMs;
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return run;
}

Run stunTestRun()
{
    Run run;
    const Clock::time_point start = Clock::now();
    const pid_t pid = spawn({STUN_TEST});
    if (pid < 0)
        return run;
    rusage usage{};
    if (::wait4(pid, nullptr, 0, &usage) != pid)
        return run;
    run.wallMs = msSince(start);
    run.cpuMs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
                (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
    return run;
}

double loadAverage()
{
    std::ifstream in("/proc/loadavg");
    double load = 0;
    in >> load;
    return load;
}

struct Figures {
    SampleStats daemonWall;
    SampleStats daemonStamp;
    SampleStats daemonFirstLine;
    SampleStats daemonCpu;
    SampleStats referenceWall;
    SampleStats referenceCpu;

    void add(int index, const Run& reference, const Run& daemon)
    {
        std::printf("run %2d  stun-test %5.1f ms (CPU %4.1f)  daemon %5.1f ms, by its stamp %5.1f ms, first line "
                    "%5.1f ms (CPU %4.1f)  load %.1f\n",
                    index, reference.wallMs, reference.cpuMs, daemon.wallMs, daemon.stampMs, daemon.firstLineMs,
                    daemon.cpuMs, loadAverage());
        if (reference.wallMs >= 0) {
            referenceWall.add(reference.wallMs);
            referenceCpu.add(reference.cpuMs);
        }
        if (daemon.wallMs >= 0) {
            daemonWall.add(daemon.wallMs);
            daemonCpu.add(daemon.cpuMs);
        }
        if (daemon.stampMs >= 0)
            daemonStamp.add(daemon.stampMs);
        if (daemon.firstLineMs >= 0)
            daemonFirstLine.add(daemon.firstLineMs);
    }
};

double ratio(const SampleStats& value, const SampleStats& reference)
{
    return reference.median() > 0 ? value.median() / reference.median() : 0;
}

void DaemonStart(benchmark::State& state)
{
    Figures figures;
    const double loadBefore = loadAverage();
    for (auto _ : state) {
        for (int i = 0; i < RUNS; ++i) {
            const Run reference = stunTestRun();
            figures.add(i + 1, reference, daemonStart());
        }
    }
    std::fflush(stdout);
    state.counters["daemon_median_ms"] = figures.daemonWall.median();
    state.counters["stun_test_median_ms"] = figures.referenceWall.median();
    state.counters["ratio"] = ratio(figures.daemonWall, figures.referenceWall);
    state.counters["daemon_by_stamp_median_ms"] = figures.daemonStamp.median();
    state.counters["ratio_by_stamp"] = ratio(figures.daemonStamp, figures.referenceWall);
    state.counters["daemon_first_line_median_ms"] = figures.daemonFirstLine.median();
    state.counters["daemon_cpu_median_ms"] = figures.daemonCpu.median();
    state.counters["stun_test_cpu_median_ms"] = figures.referenceCpu.median();
    state.counters["cpu_ratio"] = ratio(figures.daemonCpu, figures.referenceCpu);
    state.counters["daemon_min_ms"] = figures.daemonWall.min();
    state.counters["daemon_max_ms"] = figures.daemonWall.max();
    state.counters["stun_test_min_ms"] = figures.referenceWall.min();
    state.counters["daemon_runs"] = static_cast<double>(figures.daemonWall.count());
    state.counters["load_before"] = loadBefore;
    state.counters["load_after"] = loadAverage();
}

BENCHMARK(DaemonStart)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
