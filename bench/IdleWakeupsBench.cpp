// How often an idle engine wakes: the `vdclient` daemon as a user runs it (default log level, log
// file on), its control tunnel up to the test tunnel service, signalling forced into the tunnel
// and one user registered through it, no calls. Over a 30 s window each thread's context
// switches (voluntary and not, from /proc/<pid>/task/<tid>/status) are counted; each one is a
// wake-up of that thread. Beside it, in the same window, kamailio idle with one UDP worker
// (all its processes) as the reference. The figure is wake-ups a second, per thread and summed
// over the engine thread and the SIP stack's thread.
#include "KamailioRelay.h"
#include "OtherProcessMeasures.h"
#include "SystemMeasures.h"

#include <benchmark/benchmark.h>

#include "sip/peer/TwoEngineRoad.h"
#include "support/LoopbackSocket.h"

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::chrono::seconds SETTLE{3};
const std::chrono::seconds WINDOW{30};
// The service's SIP side answers for the user; nothing is sent to this port while idle.
const char* const USER = "alice";

double loadAverage()
{
    std::ifstream in("/proc/loadavg");
    double load = 0;
    in >> load;
    return load;
}

std::vector<pid_t> numericEntries(const std::string& dir)
{
    std::vector<pid_t> ids;
    if (DIR* listing = opendir(dir.c_str())) {
        while (const dirent* entry = readdir(listing)) {
            if (const pid_t id = static_cast<pid_t>(std::atoi(entry->d_name)); id > 0)
                ids.push_back(id);
        }
        closedir(listing);
    }
    return ids;
}

// One thread's name and its switches so far.
struct ThreadCount {
    std::string name;
    long switches = 0;
};

long switchesOf(const std::string& taskDir)
{
    std::ifstream in(taskDir + "/status");
    long total = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
            total += std::atol(line.c_str() + line.find(':') + 1);
    }
    return total;
}

// Every thread of the processes, by thread id.
std::map<pid_t, ThreadCount> threadsOf(const std::vector<pid_t>& processes)
{
    std::map<pid_t, ThreadCount> threads;
    for (const pid_t process : processes) {
        const std::string tasks = "/proc/" + std::to_string(process) + "/task";
        for (const pid_t thread : numericEntries(tasks)) {
            const std::string taskDir = tasks + "/" + std::to_string(thread);
            std::ifstream comm(taskDir + "/comm");
            ThreadCount count;
            std::getline(comm, count.name);
            count.switches = switchesOf(taskDir);
            threads[thread] = count;
        }
    }
    return threads;
}

// The process and its children (kamailio's workers are children of its main process).
std::vector<pid_t> processTree(pid_t root)
{
    std::vector<pid_t> tree{root};
    for (const pid_t pid : numericEntries("/proc")) {
        const std::vector<std::string> fields = benchmeasures::statFields(pid);
        if (pid != root && fields.size() > 1 && std::stoi(fields[1]) == root)
            tree.push_back(pid);
    }
    return tree;
}

// Wake-ups a second of each thread between the two counts; threads that came or went are shown
// with what they did in the window they were seen.
std::map<pid_t, std::pair<std::string, double>> ratesOver(const std::map<pid_t, ThreadCount>& before,
                                                          const std::map<pid_t, ThreadCount>& after, double seconds)
{
    std::map<pid_t, std::pair<std::string, double>> rates;
    for (const auto& [thread, count] : after) {
        const auto earlier = before.find(thread);
        const long from = earlier == before.end() ? 0 : earlier->second.switches;
        rates[thread] = {count.name, static_cast<double>(count.switches - from) / seconds};
    }
    return rates;
}

double printRates(const char* who, const std::map<pid_t, std::pair<std::string, double>>& rates)
{
    double total = 0;
    for (const auto& [thread, named] : rates) {
        std::fprintf(stderr, "%s thread %d (%s): %.2f wake-ups/s\n", who, thread, named.first.c_str(), named.second);
        total += named.second;
    }
    std::fprintf(stderr, "%s all threads: %.2f wake-ups/s\n", who, total);
    return total;
}

void IdleWakeups(benchmark::State& state)
{
    twoengine::TwoEngineRoad road({}, twoengine::DaemonTuning{""});
    if (!road.serviceReady || !road.enginesStarted()) {
        state.SkipWithError(("the test service or an engine did not start:\n" + road.report()).c_str());
        return;
    }
    int contactPort = 0;
    const int contact = testsupport::bindLoopback(SOCK_DGRAM, contactPort);
    const int status = road.registrar.registerUser(USER, "127.0.0.1", contactPort, road.one->sipPort());
    if (status != 200) {
        ::close(contact);
        state.SkipWithError(("the registration was answered " + std::to_string(status)).c_str());
        return;
    }
    benchrelays::KamailioRelay kamailio(contactPort, benchrelays::KamailioRelay::plainRelay());
    if (!kamailio.error().empty()) {
        ::close(contact);
        state.SkipWithError(kamailio.error().c_str());
        return;
    }
    const pid_t engine = road.one->pid();
    const pid_t kamailioMain = benchmeasures::childRunning("kamailio.cfg");
    const double loadBefore = loadAverage();
    double engineRate = 0;
    double engineAndStack = 0;
    double kamailioRate = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(SETTLE);
        const auto engineBefore = threadsOf({engine});
        const auto kamailioBefore = threadsOf(processTree(kamailioMain));
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(WINDOW);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const auto engineRates = ratesOver(engineBefore, threadsOf({engine}), seconds);
        const auto kamailioRates = ratesOver(kamailioBefore, threadsOf(processTree(kamailioMain)), seconds);
        engineRate = printRates("engine", engineRates);
        kamailioRate = printRates("kamailio", kamailioRates);
        const auto main = engineRates.find(engine);
        const pid_t stack = benchmeasures::threadNamed(engine, "sipstack");
        const auto stackRate = engineRates.find(stack);
        engineAndStack = (main != engineRates.end() ? main->second.second : 0) +
                         (stackRate != engineRates.end() ? stackRate->second.second : 0);
        state.SetIterationTime(seconds);
    }
    ::close(contact);
    state.counters["engine_and_stack_per_s"] = engineAndStack;
    state.counters["engine_all_threads_per_s"] = engineRate;
    state.counters["kamailio_per_s"] = kamailioRate;
    state.counters["load_before"] = loadBefore;
    state.counters["load_after"] = loadAverage();
}

BENCHMARK(IdleWakeups)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
