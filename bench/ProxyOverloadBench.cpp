// The SIP proxy past its knee, and how it comes back: a sipp client offers OPTIONS over UDP on
// loopback at a fixed rate (twice the highest rate the proxy carried with none lost, given on
// the command line) for 30 s, through the `vdclient` daemon as a user runs it (default log level,
// its log file) and, in turns with it and with the same traffic, through the reference (kamailio,
// one worker, every request relayed statefully with t_relay); a sipp server answers.
//
// Per relay and round it prints: the memory before the load and its peak during the load and
// the watch after it (the daemon's resident set, VmRSS; the reference's proportional set, Pss,
// summed over its processes, since they share their memory pool); what sipp delivered
// (successful, failed, unfinished); the datagrams the kernel dropped on receipt (Udp InErrors,
// every socket of the machine); the relay's CPU in % of a core during the load; then, second by
// second for 10 s (--watch) after the load stopped, the CPU of the engine thread (the daemon's
// first thread; the reference: all its processes), of the whole process, and the memory; and
// 2 s after the stop a REGISTER sent through the relay, the time its 200 took, and the CPU over
// the second that followed its sending.
// Goal: the daemon's peak at most its idle memory + 50 MB; 2 s after the stop, the REGISTER
// answered and the engine thread below 5 % of a core over the next second. The daemon's own
// account of what it shed ("display status") closes its lines.
//
// Flags: --rate=N offered per second (8000), --seconds=N of load (30), --rounds=N (1), each
// round the daemon then the reference, --watch=N seconds after the load (10).

#include "sipstack/peer/SippProcess.h"

#include "DaemonRelay.h"
#include "KamailioRelay.h"
#include "OtherProcessMeasures.h"
#include "SippRoads.h"
#include "SystemMeasures.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using sippeer::SippProcess;

constexpr int registerAfterS = 2;
constexpr int registerWaitMs = 10000;

struct Choice {
    int rate = 8000;
    int seconds = 30;
    int rounds = 1;
    // The seconds watched after the load stopped.
    int watch = 10;
};

Choice choiceFrom(int argc, char** argv)
{
    Choice choice;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rate=", 7) == 0) {
            choice.rate = std::max(1, std::atoi(argv[i] + 7));
        } else if (std::strncmp(argv[i], "--seconds=", 10) == 0) {
            choice.seconds = std::max(1, std::atoi(argv[i] + 10));
        } else if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
            choice.rounds = std::max(1, std::atoi(argv[i] + 9));
        } else if (std::strncmp(argv[i], "--watch=", 8) == 0) {
            choice.watch = std::max(registerAfterS + 1, std::atoi(argv[i] + 8));
        }
    }
    return choice;
}

// What the overload reads of a relay.
struct Watched {
    int port = 0;
    std::function<long()> memoryKb;
    std::function<double()> cpuSeconds;
    // The engine thread's (the reference: the same as cpuSeconds).
    std::function<double()> engineCpuSeconds;
};

// What one relay did under the load and after it.
struct Overload {
    std::string error;
    double loadBefore = 0;
    double loadAfter = 0;
    long idleKb = 0;
    long peakKb = 0;
    long calls = 0;
    SippProcess::Outcome sipp;
    long inErrors = 0;
    long rcvbufErrors = 0;
    double loadCpuPercent = 0;
    std::vector<double> engineAfterPercent;
    std::vector<double> processAfterPercent;
    std::vector<long> memoryAfterKb;
    double registerMs = -1;
    double engineAfterRegisterPercent = 0;
    // The daemon's own account ("display status"), after the watch.
    std::string status;
};

// The highest memory seen while it runs, sampled every 50 ms.
class MemoryPeak {
public:
    explicit MemoryPeak(std::function<long()> read) : read_(std::move(read))
    {
        thread_ = std::thread([this] {
            while (!stopping_) {
                peak_ = std::max(peak_.load(), read_());
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    ~MemoryPeak() { stop(); }
    long stop()
    {
        stopping_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        return peak_;
    }

private:
    std::function<long()> read_;
    std::atomic<long> peak_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

SippProcess::Options clientOptions(const Choice& choice, int port)
{
    SippProcess::Options options;
    options.scenario = "uac-via-proxy-options.xml";
    options.remotePort = port;
    options.rate = choice.rate;
    options.calls = choice.rate * choice.seconds;
    options.lingerMs = 0;
    options.traceMessages = false;
    // sipp stops a second after its last send: the load ends there, whatever is still open.
    options.extraArguments = {"-timeout",   std::to_string(choice.seconds + 1) + "s", "-fd", "1", "-key",
                              "hop_header", "Max-Forwards: 70"};
    options.timeLimit = std::chrono::seconds(choice.seconds + 15);
    return options;
}

double percentOver(double cpuSeconds, Clock::duration wall)
{
    const double seconds = std::chrono::duration<double>(wall).count();
    return seconds > 0 ? 100 * cpuSeconds / seconds : 0;
}

// The seconds after the load: the engine's CPU each second, and the REGISTER sent at 2 s.
void watchAfter(const Watched& relay, int watch, Clock::time_point stopped, Overload& overload)
{
    std::future<double> registered;
    for (int second = 0; second < watch; ++second) {
        const Clock::time_point from = stopped + std::chrono::seconds(second);
        std::this_thread::sleep_until(from);
        if (second == registerAfterS) {
            registered = std::async(std::launch::async, [port = relay.port] {
                return benchrelays::DaemonRelay::registerAnsweredWithin(port, "late", 5999, registerWaitMs);
            });
        }
        const double engineBefore = relay.engineCpuSeconds();
        const double processBefore = relay.cpuSeconds();
        std::this_thread::sleep_until(from + std::chrono::seconds(1));
        const auto oneSecond = std::chrono::seconds(1);
        overload.engineAfterPercent.push_back(percentOver(relay.engineCpuSeconds() - engineBefore, oneSecond));
        overload.processAfterPercent.push_back(percentOver(relay.cpuSeconds() - processBefore, oneSecond));
        overload.memoryAfterKb.push_back(relay.memoryKb());
    }
    overload.registerMs = registered.valid() ? registered.get() : -1;
    overload.engineAfterRegisterPercent = overload.engineAfterPercent[registerAfterS];
}

void overloadRelay(const Choice& choice, const Watched& relay, Overload& overload)
{
    std::this_thread::sleep_for(std::chrono::seconds(1));
    overload.idleKb = relay.memoryKb();
    overload.loadBefore = benchmeasures::loadAverage();
    MemoryPeak peak(relay.memoryKb);
    const SippProcess::Options options = clientOptions(choice, relay.port);
    overload.calls = options.calls;
    SippProcess client(options);
    const long inErrorsBefore = benchmeasures::systemUdpInErrors();
    const long rcvbufBefore = benchmeasures::systemReceiveBufferErrors();
    const double cpuBefore = relay.cpuSeconds();
    const Clock::time_point began = Clock::now();
    overload.sipp = client.run();
    const Clock::time_point stopped = Clock::now();
    overload.loadCpuPercent = percentOver(relay.cpuSeconds() - cpuBefore, stopped - began);
    overload.inErrors = benchmeasures::systemUdpInErrors() - inErrorsBefore;
    overload.rcvbufErrors = benchmeasures::systemReceiveBufferErrors() - rcvbufBefore;
    if (overload.sipp.successful < 0) {
        overload.error = client.error().empty() ? client.report() : client.error();
    }
    watchAfter(relay, choice.watch, stopped, overload);
    overload.peakKb = peak.stop();
    overload.loadAfter = benchmeasures::loadAverage();
}

SippProcess::Options serverOptions(const Choice& choice)
{
    return benchroads::sippServerOptions(VDC_SOURCE_DIR "/bench/uas-register-or-call.xml",
                                         std::chrono::seconds(choice.seconds + choice.watch + 60));
}

Overload throughDaemon(const Choice& choice)
{
    Overload overload;
    SippProcess server(serverOptions(choice));
    if (!server.start()) {
        overload.error = server.error();
        return overload;
    }
    benchrelays::DaemonRelay relay(server.port());
    if (!relay.error().empty()) {
        overload.error = relay.error();
        return overload;
    }
    const Watched watched{relay.port(), [&relay] { return relay.residentKb(); },
                          [&relay] { return relay.cpuSeconds(); },
                          [&relay] { return relay.engineThreadCpuSeconds(); }};
    overloadRelay(choice, watched, overload);
    // The resident peak the kernel kept, in case the sampling missed a short one.
    overload.peakKb = std::max(overload.peakKb, relay.residentPeakKb());
    overload.status = relay.cliReply("display status");
    (void)server.finish();
    return overload;
}

Overload throughReference(const Choice& choice)
{
    Overload overload;
    SippProcess server(serverOptions(choice));
    if (!server.start()) {
        overload.error = server.error();
        return overload;
    }
    benchrelays::KamailioRelay relay(server.port(), benchrelays::KamailioRelay::plainRelay());
    if (!relay.error().empty()) {
        overload.error = relay.error();
        return overload;
    }
    const pid_t pid = relay.pid();
    const Watched watched{relay.port(), [pid] { return benchmeasures::proportionalKbOfProcessTree(pid); },
                          [&relay] { return relay.cpuSeconds(); }, [&relay] { return relay.cpuSeconds(); }};
    overloadRelay(choice, watched, overload);
    (void)server.finish();
    return overload;
}

void print(const char* name, const Choice& choice, const Overload& overload)
{
    if (!overload.error.empty()) {
        std::printf("%s: %s\n", name, overload.error.c_str());
        return;
    }
    const long unfinished = overload.calls - overload.sipp.successful - overload.sipp.failed;
    std::printf("%s: load average %.2f before, %.2f after\n", name, overload.loadBefore, overload.loadAfter);
    std::printf("  offered %d/s for %d s: %ld ok (%.0f/s), %ld failed, %ld unfinished; %ld kernel drops (%ld rcvbuf); "
                "CPU %.0f%% of a core\n",
                choice.rate, choice.seconds, overload.sipp.successful,
                static_cast<double>(overload.sipp.successful) / choice.seconds, overload.sipp.failed, unfinished,
                overload.inErrors, overload.rcvbufErrors, overload.loadCpuPercent);
    std::printf("  memory idle %.1f MB, peak %.1f MB (+%.1f MB)\n", overload.idleKb / 1024.0, overload.peakKb / 1024.0,
                (overload.peakKb - overload.idleKb) / 1024.0);
    std::printf("  engine CPU %% of a core per second after the stop:");
    for (double percent : overload.engineAfterPercent) {
        std::printf(" %.1f", percent);
    }
    std::printf("\n  whole process(es) likewise:                     ");
    for (double percent : overload.processAfterPercent) {
        std::printf(" %.1f", percent);
    }
    std::printf("\n  memory MB at the end of each second after the stop:");
    for (long kb : overload.memoryAfterKb) {
        std::printf(" %.0f", kb / 1024.0);
    }
    std::printf("\n");
    if (overload.registerMs >= 0) {
        std::printf("  REGISTER sent %d s after the stop answered 200 in %.1f ms", registerAfterS, overload.registerMs);
    } else {
        std::printf("  REGISTER sent %d s after the stop: no 200 within %d ms", registerAfterS, registerWaitMs);
    }
    std::printf("; engine CPU over the second from its sending %.1f%%\n", overload.engineAfterRegisterPercent);
    if (!overload.status.empty()) {
        std::string status = overload.status;
        std::replace(status.begin(), status.end(), '\n', ' ');
        std::printf("  display status: %s\n", status.c_str());
    }
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    const Choice choice = choiceFrom(argc, argv);
    for (int round = 1; round <= choice.rounds; ++round) {
        std::printf("round %d\n", round);
        print("daemon", choice, throughDaemon(choice));
        print("reference", choice, throughReference(choice));
    }
    return 0;
}
