// RTP-sized datagrams (172 bytes, 50 a second a stream) from softphones through one engine, as
// calls take them: each stream's softphone sends to its own UDP socket in the engine, which puts
// the datagram into the stream's media tunnel (a datagram-mode tunnel of one connection) to an
// echoing media engine; what comes back leaves the engine's socket for the softphone. Against
// that, the same streams over plain loopback UDP to the same echo engine in the same run. Each
// step opens the engine's sockets and tunnels on a fresh engine thread, the softphones on a
// thread of their own and the UDP sockets on a reference thread; the softphones and the reference
// then take turns in half-second rounds (StreamStep.h). Each turn measures the thread that
// carries it, in percent of one core: for the tunnel, the engine thread (its CPU time and its time
// waiting for a core, as the machine is shared), for the reference its own; and the round trips of
// the probes that came back. Only delivered probes count:
// "delivered" is the number sent in measured turns that came back, "per_stream_rate" that number
// per stream and second (50 when every probe came back). The echo is the small C++ media engine
// of MediaEchoEngine.h on its own thread, not the Python test server, which would be the
// bottleneck. A summary table follows the benchmark's own output.
//
//   MediaTunnelBench [--steps=50,100,200] [--window=5] [benchmark flags]

#include "MediaEchoEngine.h"
#include "RtpProbe.h"
#include "StepProgram.h"
#include "StreamStep.h"
#include "UdpReferenceClient.h"

#include "net/InetAddr.h"
#include "net/UdpListener.h"
#include "net/UdpSocket.h"
#include "sdk/core/ConnectError.h"
#include "support/ReactorLoop.h"
#include "thread/TimeValue.h"
#include "tunnel/MediaFrame.h"
#include "tunnel/MediaTunnel.h"
#include "tunnel/MediaTunnelListener.h"
#include "tunnel/TunnelEngine.h"
#include "tunnel/TunnelMgr.h"
#include "tunnel/base/ControlRecord.h"
#include "tunnel/base/TunnelConfig.h"
#include "tunnel/base/TunnelParam.h"
#include "util/Reactor.h"

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = RtpProbe::Clock;

const int FIRST_LEG = 1;
const int CHALLENGE = 0x5a5a;
// What a tunnelled RTP socket asks for; sizes each connection's send buffer.
const int BIT_RATE = 128;
const double OPEN_SECONDS = 20.0;
const int OPEN_BATCH = 50;
const int FRAME_SIZE = MediaFrame::HEADER_BYTES + RtpProbe::SIZE;
// Below this share of the target rate a step does not count as carried.
const double CARRIED_SHARE = 0.99;
// A thread busy this much of the time (percent) has next to no idle time left.
const double BUSY_LIMIT = 90;

// What the engine thread tells the softphones once its streams are up.
struct EngineReady {
    std::string error;
    std::vector<int> ports; // each stream's socket in the engine, for its softphone
    MeasuredThread thread;
};

// One stream in the engine: the socket its softphone sends to, and its media tunnel.
class TunnelStream : public MediaTunnelListener, public UdpListener {
public:
    TunnelStream(uint32_t number, Reactor* reactor)
        : number_(number),
          phoneSide_(this, 0, "phone-" + std::to_string(number), reactor)
    {
    }

    bool open(TunnelMgr& tunnels, int port)
    {
        phoneSide_.setLocalAddr(InetAddr(0, 0x7f000001u));
        if (!phoneSide_.open(false))
            return false;
        tunnel_ = tunnels.createMediaTunnel("bench-" + std::to_string(number_), this, "127.0.0.1", port,
                                            FIRST_LEG + static_cast<int>(number_), CHALLENGE, BIT_RATE, false, false);
        return true;
    }

    void release(TunnelMgr& tunnels)
    {
        if (tunnel_ != nullptr)
            tunnels.releaseMediaTunnel(tunnel_);
        up_ = false;
        phoneSide_.close();
    }

    int phonePort() { return phoneSide_.getLocalAddr().hport(); }
    bool up() const { return up_; }
    bool down() const { return down_; }
    long refused() const { return refused_; }
    long strays() const { return strays_; }
    const std::string& downError() const { return downError_; }

    void onInput(char* data, int length, const InetAddr& from) override
    {
        phone_ = from;
        knowsPhone_ = true;
        if (!send(data, length))
            ++refused_;
    }
    void onError(std::string, QoxIcmpError) override {}
    void onClosed(std::string) override {}

    void connIsUp() override
    {
        up_ = true;
        tunnel_->start();
    }
    void connIsDown(ConnectError* error) override
    {
        up_ = false;
        down_ = true;
        if (error != nullptr && downError_.empty())
            downError_ = error->name;
    }
    void connIsCongested() override {}
    void connIsReady() override {}

    void receiveFromConn(char* data, int length) override
    {
        if (length > MediaFrame::HEADER_BYTES && knowsPhone_)
            phoneSide_.sendTo(data + MediaFrame::HEADER_BYTES, length - MediaFrame::HEADER_BYTES, phone_);
        else
            ++strays_;
    }

private:
    bool send(const char* datagram, int length)
    {
        if (!up_ || length > RtpProbe::SIZE)
            return false;
        char frame[FRAME_SIZE];
        frame[0] = static_cast<char>(((length + 1) >> 8) & 0xff);
        frame[1] = static_cast<char>((length + 1) & 0xff);
        frame[2] = static_cast<char>(MediaFrame::KIND_MEDIA);
        std::memcpy(frame + MediaFrame::HEADER_BYTES, datagram, static_cast<size_t>(length));
        return tunnel_->sendToConn(frame, length + MediaFrame::HEADER_BYTES, true);
    }

    const uint32_t number_;
    UdpSocket phoneSide_;
    InetAddr phone_;
    bool knowsPhone_ = false;
    MediaTunnel* tunnel_ = nullptr;
    bool up_ = false;
    bool down_ = false;
    long refused_ = 0;
    long strays_ = 0;
    std::string downError_;
};

std::string firstDownError(const std::vector<std::unique_ptr<TunnelStream>>& all)
{
    for (const auto& stream : all)
        if (!stream->downError().empty())
            return stream->downError();
    return "none reported";
}

// The engine side of one step, on the engine thread it is called on: opens the streams' sockets
// and tunnels, says so through `opened` (with an error text when they did not all come up), and
// serves the reactor until the rounds and their grace period are over. Answers the datagrams the
// engine could not pass on (refused by a tunnel, or come back with no softphone to go to).
long runEngineSide(int streams, int echoPort, const StepTiming& timing, std::promise<EngineReady>& opened,
                   const std::shared_future<StepRounds>& rounds)
{
    EngineReady ready;
    ready.thread = thisThread();
    Reactor reactor;
    tunneltest::TunnelEngine engine;
    tunneltest::storeControlRecord(echoPort);
    std::vector<std::unique_ptr<TunnelStream>> all;
    auto count = [&all](bool (TunnelStream::*is)() const) {
        return static_cast<int>(std::count_if(all.begin(), all.end(), [is](const auto& s) { return ((*s).*is)(); }));
    };
    // In batches, as calls come and go: a media connection has a few seconds to come up.
    for (int i = 0; i < streams && ready.error.empty(); ++i) {
        all.push_back(std::make_unique<TunnelStream>(static_cast<uint32_t>(i), &reactor));
        if (!all.back()->open(*engine.tunnels, echoPort))
            ready.error = "the engine's socket of stream " + std::to_string(i) + " did not open";
        ready.ports.push_back(all.back()->phonePort());
        if (all.size() % OPEN_BATCH == 0 || i + 1 == streams)
            testsupport::runUntil(
                reactor, [&] { return count(&TunnelStream::up) + count(&TunnelStream::down) == i + 1; }, OPEN_SECONDS);
    }
    if (ready.error.empty() && count(&TunnelStream::up) != streams)
        ready.error = std::to_string(count(&TunnelStream::up)) + " of " + std::to_string(streams) + " tunnels up, " +
                      std::to_string(count(&TunnelStream::down)) + " down (" + firstDownError(all) + ")";
    const bool serve = ready.error.empty();
    opened.set_value(std::move(ready));
    if (serve) {
        testsupport::runUntil(
            reactor, [&rounds] { return rounds.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            OPEN_SECONDS);
        const auto end = rounds.get().begin(rounds.get().count) + TICK_MARGIN +
                         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timing.graceSeconds));
        testsupport::runUntil(
            reactor, [end] { return Clock::now() >= end; }, 3600);
    }
    long lost = 0;
    for (auto& stream : all) {
        lost += stream->refused() + stream->strays();
        stream->release(*engine.tunnels);
    }
    testsupport::runFor(reactor, 0.1);
    return lost;
}

struct StepFigures {
    int streams = 0;
    StepOutcome tunnel;
    StepOutcome udp;
    double windowSeconds = 0;

    double rate(const StepOutcome& side) const
    {
        return static_cast<double>(side.stats.deliveredCount()) / streams / windowSeconds;
    }
    // Every probe (nearly) back, and the engine thread's CPU time or its whole busy time (CPU
    // and waiting for a core) below `limit` percent.
    bool carried(bool busy, double limit) const
    {
        const double load = tunnel.cpuPercent + (busy ? tunnel.waitPercent : 0);
        return tunnel.error.empty() && load < limit && rate(tunnel) >= CARRIED_SHARE * RtpProbe::PACKETS_PER_SECOND;
    }
};

double ratio(double a, double b)
{
    return b > 0 ? a / b : 0;
}

void reportCounters(benchmark::State& state, const StepFigures& f)
{
    const double tunnelMedian = f.tunnel.stats.percentileMs(0.5);
    const double tunnelP99 = f.tunnel.stats.percentileMs(0.99);
    const double udpMedian = f.udp.stats.percentileMs(0.5);
    const double udpP99 = f.udp.stats.percentileMs(0.99);
    state.counters["engine_cpu_pct"] = f.tunnel.cpuPercent;
    state.counters["delivered"] = static_cast<double>(f.tunnel.stats.deliveredCount());
    state.counters["per_stream_rate"] = f.rate(f.tunnel);
    state.counters["tunnel_p50_ms"] = tunnelMedian;
    state.counters["tunnel_p99_ms"] = tunnelP99;
    state.counters["udp_p50_ms"] = udpMedian;
    state.counters["udp_p99_ms"] = udpP99;
    state.counters["added_p50_ms"] = tunnelMedian - udpMedian;
    state.counters["added_p99_ms"] = tunnelP99 - udpP99;
    state.counters["p50_ratio"] = ratio(tunnelMedian, udpMedian);
    state.counters["p99_ratio"] = ratio(tunnelP99, udpP99);
    state.counters["udp_delivered"] = static_cast<double>(f.udp.stats.deliveredCount());
    state.counters["udp_cpu_pct"] = f.udp.cpuPercent;
    state.counters["echo_cpu_pct"] = f.tunnel.echoCpuPercent;
    state.counters["engine_wait_pct"] = f.tunnel.waitPercent;
}

void runStep(benchmark::State& state, int streams, const StepTiming& timing, std::vector<StepFigures>& figures)
{
    for (auto _ : state) {
        MediaEchoEngine echo;
        if (!echo.error().empty()) {
            state.SkipWithError(echo.error().c_str());
            return;
        }
        StepFigures f;
        f.streams = streams;
        f.windowSeconds = timing.windowSeconds;
        std::promise<EngineReady> engineOpened;
        std::promise<std::string> phonesOpened;
        std::promise<std::string> udpOpened;
        std::promise<StepRounds> start;
        const std::shared_future<StepRounds> rounds = start.get_future().share();
        long engineLost = 0;
        std::thread engineThread(
            [&] { engineLost = runEngineSide(streams, echo.tcpPort(), timing, engineOpened, rounds); });
        const EngineReady ready = engineOpened.get_future().get();
        std::string problem = ready.error;
        std::thread phoneThread([&] {
            UdpReferenceClient phones(ready.error.empty() ? ready.ports : std::vector<int>{});
            phonesOpened.set_value(phones.error());
            f.tunnel = phones.run(rounds.get(), timing, echo.cpuClock(), StepRounds::TUNNEL, ready.thread);
        });
        problem += phonesOpened.get_future().get();
        std::thread referenceThread([&] {
            UdpReferenceClient reference(streams, echo.udpPort());
            udpOpened.set_value(reference.error());
            f.udp = reference.run(rounds.get(), timing, echo.cpuClock());
        });
        problem += udpOpened.get_future().get();
        start.set_value(StepRounds(Clock::now() + std::chrono::milliseconds(100), timing));
        engineThread.join();
        phoneThread.join();
        referenceThread.join();
        f.tunnel.refused += engineLost;
        if (!problem.empty()) {
            f.tunnel.error = problem;
            state.SkipWithError(problem.c_str());
            figures.push_back(std::move(f));
            return;
        }
        state.SetIterationTime(timing.windowSeconds);
        reportCounters(state, f);
        state.SetLabel("echo: in-process C++ media engine");
        figures.push_back(std::move(f));
    }
}

void printSummary(const std::vector<StepFigures>& figures)
{
    std::printf("\nEcho: the benchmark's own C++ media engine (epoll thread), not the Python test server.\n"
                "cpu/wait: engine thread's CPU time / time spent waiting for a core, %% of the window; echo: the "
                "echo thread's CPU %%.\nRound trips in ms; added = tunnel - udp; ratio = tunnel / udp.\n");
    std::printf("%7s %6s %6s %6s %9s %8s | %8s %8s | %8s %8s | %8s %8s | %6s %6s\n", "streams", "cpu", "wait", "echo",
                "delivered", "rate/str", "tun p50", "tun p99", "udp p50", "udp p99", "add p50", "add p99", "r p50",
                "r p99");
    int belowOneCore = 0;
    int leftIdle = 0;
    for (const StepFigures& f : figures) {
        if (!f.tunnel.error.empty()) {
            std::printf("%7d  %s\n", f.streams, f.tunnel.error.c_str());
            continue;
        }
        const double tm = f.tunnel.stats.percentileMs(0.5);
        const double t99 = f.tunnel.stats.percentileMs(0.99);
        const double um = f.udp.stats.percentileMs(0.5);
        const double u99 = f.udp.stats.percentileMs(0.99);
        std::printf("%7d %6.1f %6.1f %6.1f %9ld %8.2f | %8.3f %8.3f | %8.3f %8.3f | %8.3f %8.3f | %6.2f %6.2f\n",
                    f.streams, f.tunnel.cpuPercent, f.tunnel.waitPercent, f.tunnel.echoCpuPercent,
                    f.tunnel.stats.deliveredCount(), f.rate(f.tunnel), tm, t99, um, u99, tm - um, t99 - u99,
                    ratio(tm, um), ratio(t99, u99));
        std::printf("%7s udp: cpu %.1f, wait %.1f, echo %.1f, delivered %ld, rate/str %.2f; tunnel refused %ld, "
                    "strays %ld/%ld\n",
                    "", f.udp.cpuPercent, f.udp.waitPercent, f.udp.echoCpuPercent, f.udp.stats.deliveredCount(),
                    f.rate(f.udp), f.tunnel.refused, f.tunnel.stats.strays(), f.udp.stats.strays());
        if (f.carried(false, 100))
            belowOneCore = std::max(belowOneCore, f.streams);
        if (f.carried(true, BUSY_LIMIT))
            leftIdle = std::max(leftIdle, f.streams);
    }
    std::printf("Largest step with >= %.0f%% of the probes back and the engine thread's CPU below one core: %d "
                "streams\n",
                100 * CARRIED_SHARE, belowOneCore);
    std::printf("... and the thread busy (CPU + waiting for a core) below %.0f%%, so still idle at times: %d "
                "streams\n",
                BUSY_LIMIT, leftIdle);
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    return runStepProgram<StepFigures>(argc, argv, "mediaTunnel/streams:", {50, 100, 200, 400, 800, 1000}, runStep,
                                       printSummary);
}
