// Tunnelled RTP sessions as calls use them: RTP-sized datagrams (172 bytes, 50 a second a stream)
// from a softphone socket per stream into its session's local port, through the session and its
// media tunnel (one connection) to the benchmark's own echoing media engine (MediaEchoEngine.h,
// its own thread) and back to the softphone; all sessions on one engine thread. Each step runs
// twice against plain loopback UDP to the same echo, taking turns in half-second rounds
// (StreamStep.h): once with the sessions, once with the small C relay of PlainFrameRelay.h in
// their place, the yardstick of what a UDP-to-frame relay costs. Reported per step: the engine
// thread's CPU (and its wait for a core), the round trips added to plain UDP's (p50, p99), the
// probes lost, the memory each session adds, and the packets each relays per CPU second (two a
// round trip) against the C relay's. A summary table follows the benchmark's own output.
//
//   MediaSessionBench [--steps=200,400,800,1600] [--window=5] [benchmark flags]

#include "MediaEchoEngine.h"
#include "PlainFrameRelay.h"
#include "RtpProbe.h"
#include "StepProgram.h"
#include "StreamStep.h"
#include "UdpReferenceClient.h"

#include "media/EngineMediaTunnels.h"
#include "media/MediaFakes.h"
#include "media/TunneledRtpSession.h"
#include "net/UdpSocket.h"
#include "sdk/core/CallEndReason.h"
#include "sdk/core/UdpPortManager.h"
#include "support/ReactorLoop.h"
#include "tunnel/JoinLegHandler.h"
#include "tunnel/Registration.h"
#include "tunnel/ReleaseLegHandler.h"
#include "tunnel/ReserveLegHandler.h"
#include "tunnel/TunnelEngine.h"
#include "tunnel/base/ControlRecord.h"
#include "util/Reactor.h"

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = RtpProbe::Clock;

// Limits each single wait, not the whole opening: every batch of sessions gets its own 30 seconds.
const double OPEN_SECONDS = 30.0;
// With 120 sessions the engine waits after number 50, 100 and 120; the last group may be smaller.
const int OPEN_BATCH = 50;
const unsigned BIT_RATE = 128;
const int CHALLENGE = 0x5a5a;

// The service's side of the legs, answered at once: every leg on the echo engine.
class EchoLegs : public mediatest::HandlerRegistration {
public:
    // The port is the echo engine's; each leg reserved later is pointed at it on 127.0.0.1.
    explicit EchoLegs(int echoPort) : echoPort_(echoPort) {}
    bool reserveLeg(ReserveLegHandler* handler, std::string, MediaTransportType*, bool, bool, std::string,
                    std::string) override
    {
        // The handler is called before reserveLeg returns, so the caller must be ready for its
        // answer while still inside its own request. Legs are numbered 1, 2, 3 and so on, which
        // keeps each session's leg distinct although all share one challenge.
        handler->reserveLegOk("127.0.0.1", "127.0.0.1", echoPort_, 0, ++lastLeg_, CHALLENGE);
        return true;
    }
    bool joinLeg(JoinLegHandler* handler, std::string, std::string, std::string, int, std::string) override
    {
        handler->joinLegOk();
        return true;
    }
    bool releaseLeg(ReleaseLegHandler* handler, std::string, int) override
    {
        handler->releaseLegOk();
        return true;
    }

private:
    int echoPort_;
    int lastLeg_ = 0;
};

// Resident memory of the whole process, so a difference of two readings also holds what other
// threads allocated in between. The first field of statm is read only to reach the second, which
// counts pages; if the file can't be read the result is 0.
long residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// What the engine thread tells the softphones once its sessions are up.
struct EngineReady {
    // Empty when every session came up; otherwise the step is abandoned with this text.
    std::string error;
    // In the order the sessions were opened; serve() relies on that order to pair session i with
    // softphone i.
    std::vector<int> ports;
    MeasuredThread thread;
    double bytesPerSession = 0;
};

// The engine of one step on the thread it is called on: opens the sessions, learns the
// softphones' ports, and serves until the rounds are over. Answers what the sessions dropped.
class SessionEngine {
public:
    SessionEngine(int streams, int echoPort) : streams_(streams), legs_(echoPort)
    {
        // Stored while constructing, so that it is in place before open() creates the first
        // session.
        tunneltest::storeControlRecord(echoPort);
    }

    ~SessionEngine()
    {
        // The sessions hold pointers to the reactor, the legs and the owner, which are members and
        // still exist while this body runs. The reactor then turns for another 0.2 seconds so that
        // work left over from closing can finish before those members go.
        for (TunneledRtpSession* session : sessions_) {
            session->prepareClose();
            session->close(CallEndReason::NORMAL);
        }
        testsupport::runFor(reactor_, 0.2);
    }

    // Must run on the thread that will later serve, because thisThread() picks the thread whose
    // CPU is measured. Opens the sessions in batches and turns the reactor between them; on
    // failure the answer carries an error text and serve() must not follow.
    EngineReady open()
    {
        EngineReady ready;
        ready.thread = thisThread();
        // Taken after the reactor and tunnel engine were built and before any softphone exists, so
        // the growth is mostly that of the sessions themselves.
        const long before = residentBytes();
        // Each session takes two neighbouring ports, so 1600 sessions need 3200 of this range.
        UdpPortManager ports(20000, 40000);
        for (int i = 0; i < streams_ && ready.error.empty(); ++i) {
            UdpSocket* rtp = nullptr;
            UdpSocket* rtcp = nullptr;
            if (!ports.getConsecutiveUdpSockets(&rtp, &rtcp)) {
                ready.error = "no port pair for session " + std::to_string(i);
                break;
            }
            auto* session = new TunneledRtpSession(&legs_, "audio-" + std::to_string(i), &owner_, "bench", BIT_RATE,
                                                   false, rtp, rtcp, tunnels_, "relay.example", "127.0.0.1", &reactor_);
            // Recorded before init(), so that up() counts it and the destructor closes it even if
            // it never becomes active.
            sessions_.push_back(session);
            session->init();
            ready.ports.push_back(static_cast<int>(session->getLocalMediaPort()));
            // Nothing else turns the reactor during opening, so the connections make progress only
            // in this wait. The condition covers all sessions so far, not just the new batch. A
            // wait that runs out does not end the loop; the check after it reports the shortfall.
            if (sessions_.size() % OPEN_BATCH == 0 || i + 1 == streams_)
                testsupport::runUntil(
                    reactor_, [this] { return up() == static_cast<int>(sessions_.size()); }, OPEN_SECONDS);
        }
        if (ready.error.empty() && up() != streams_)
            ready.error = std::to_string(up()) + " of " + std::to_string(streams_) + " sessions up";
        // Averaged over the requested number; after a failed opening the figure is not reported.
        ready.bytesPerSession = static_cast<double>(residentBytes() - before) / streams_;
        return ready;
    }

    // Goes through a fixed order: learn the softphones' ports, give each session its peer, say so
    // through `peered`, wait for the schedule, then serve to its end.
    void serve(std::future<std::vector<int>>& phonePorts, std::promise<void>& peered,
               const std::shared_future<StepRounds>& rounds, const StepTiming& timing)
    {
        // Polled with a zero wait instead of blocking in get(), because this thread also has to
        // keep the sessions' reactor turning.
        testsupport::runUntil(
            reactor_, [&] { return phonePorts.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            OPEN_SECONDS);
        const std::vector<int> phones = phonePorts.get();
        for (size_t i = 0; i < sessions_.size() && i < phones.size(); ++i)
            sessions_[i]->setPeerAddress("127.0.0.1", static_cast<unsigned>(phones[i]), 0);
        // The main thread publishes the schedule only after this, so no probe is sent to a session
        // that doesn't know its softphone yet.
        peered.set_value();
        testsupport::runUntil(
            reactor_, [&] { return rounds.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            OPEN_SECONDS);
        // The round index one past the last marks the end of the rounds. Margin and grace period
        // come on top, so that late echoes still get through; the cast turns fractional seconds
        // into the clock's own ticks.
        const auto end =
            rounds.get().begin(rounds.get().count) + TICK_MARGIN +
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timing.graceSeconds));
        testsupport::runUntil(
            reactor_, [end] { return Clock::now() >= end; }, 3600);
    }

    // Adds up the losses in both directions and the strays. To be read on the engine thread before
    // the destructor closes the sessions.
    long dropped() const
    {
        long lost = 0;
        for (const TunneledRtpSession* session : sessions_) {
            const TunneledRtpSession::Counters c = session->counters();
            lost += c.packetsDroppedToTunnel + c.packetsDroppedToUdp + static_cast<long>(c.strays);
        }
        return lost;
    }

private:
    // Being active is not enough: a session whose sending is still blocked would not pass on the
    // first probes.
    int up() const
    {
        return static_cast<int>(std::count_if(sessions_.begin(), sessions_.end(), [](TunneledRtpSession* s) {
            return s->isActive() && !s->sendBlocked();
        }));
    }

    // The order of the members matters: tunnels_ is initialised from engine_ and so must come
    // after it, and the reactor, declared first, is destroyed last.
    Reactor reactor_;
    tunneltest::TunnelEngine engine_;
    int streams_;
    EchoLegs legs_;
    mediatest::RecordingOwner owner_;
    EngineMediaTunnels tunnels_{engine_.tunnels.get()};
    std::vector<TunneledRtpSession*> sessions_;
};

// Sessions and C relay run in separate halves, so each has its own UDP reference: `udp` beside the
// sessions, `udpBeside` beside the relay.
struct StepFigures {
    int streams = 0;
    double windowSeconds = 0;
    double bytesPerSession = 0;
    long sessionDrops = 0;
    StepOutcome session;
    StepOutcome udp;
    StepOutcome relay;
    StepOutcome udpBeside;
    std::string error;

    // For example 200 streams at 50 a second over 5 seconds offer 50000 probes; with 49990 back,
    // 10 are lost. A count slightly above the nominal one gives 0, not a negative loss.
    long lost(const StepOutcome& side) const
    {
        const long offered = static_cast<long>(streams * RtpProbe::PACKETS_PER_SECOND * windowSeconds);
        return std::max(0L, offered - side.stats.deliveredCount());
    }
    // Datagrams relayed (both ways) per second of the carrying thread's CPU.
    double perCoreSecond(const StepOutcome& side) const
    {
        // At 40 percent over 5 seconds the thread used 2 CPU seconds; 50000 round trips are 100000
        // datagrams, so 50000 per CPU second. Without measured CPU time the result is 0.
        const double cpuSeconds = side.cpuPercent / 100 * windowSeconds;
        return cpuSeconds > 0 ? 2.0 * static_cast<double>(side.stats.deliveredCount()) / cpuSeconds : 0;
    }
    // The difference of two percentiles, not a percentile of differences between paired probes, so
    // noise can make it negative.
    double addedMs(double fraction) const
    {
        return session.stats.percentileMs(fraction) - udp.stats.percentileMs(fraction);
    }
};

// The sessions against plain UDP.
void runSessionHalf(int streams, const StepTiming& timing, MediaEchoEngine& echo, StepFigures& f)
{
    // The promises carry the start-up from thread to thread: `opened` brings the sessions' ports,
    // `phonePorts` the softphones', `peered` says both sides know each other, and `start` releases
    // the rounds. All threads are joined before these locals go.
    std::promise<EngineReady> opened;
    std::promise<std::vector<int>> phonePorts;
    std::future<std::vector<int>> phonePortsFuture = phonePorts.get_future();
    std::promise<void> peered;
    std::promise<StepRounds> start;
    // Shared, since the engine, the softphones and the reference each read the same schedule.
    const std::shared_future<StepRounds> rounds = start.get_future().share();
    std::thread engineThread([&] {
        // Built inside the thread, so the sessions are opened, served and closed on one and the
        // same thread.
        SessionEngine engine(streams, echo.tcpPort());
        EngineReady ready = engine.open();
        // Read before the move on the next line, which may empty the error text.
        const bool serve = ready.error.empty();
        opened.set_value(std::move(ready));
        if (serve)
            engine.serve(phonePortsFuture, peered, rounds, timing);
        f.sessionDrops = engine.dropped();
    });
    // Blocks until the sessions are up or have failed, which keeps the softphones' memory out of
    // the bytes per session.
    const EngineReady ready = opened.get_future().get();
    f.bytesPerSession = ready.bytesPerSession;
    f.error = ready.error;
    std::promise<std::string> udpOpened;
    std::thread phoneThread([&] {
        UdpReferenceClient phones(f.error.empty() ? ready.ports : std::vector<int>{});
        phonePorts.set_value(phones.localPorts());
        // Sends in the tunnel's turns but is given the engine thread to measure, as that is the
        // one carrying the datagrams.
        f.session = phones.run(rounds.get(), timing, echo.cpuClock(), StepRounds::TUNNEL, ready.thread);
    });
    std::thread referenceThread([&] {
        UdpReferenceClient reference(streams, echo.udpPort());
        udpOpened.set_value(reference.error());
        f.udp = reference.run(rounds.get(), timing, echo.cpuClock());
    });
    f.error += udpOpened.get_future().get();
    // After a failed opening serve() never runs and `peered` is never set, so waiting here would
    // hang.
    if (f.error.empty())
        peered.get_future().wait();
    // Set after an error too: the other threads block on the schedule and could not be joined
    // without it.
    start.set_value(StepRounds(Clock::now() + std::chrono::milliseconds(100), timing));
    engineThread.join();
    phoneThread.join();
    referenceThread.join();
}

// The C relay against plain UDP.
void runRelayHalf(int streams, const StepTiming& timing, MediaEchoEngine& echo, StepFigures& f)
{
    // Declared ahead of the threads and joined with them before returning, so the relay outlives
    // its softphones. An error returns before any thread is started.
    PlainFrameRelay relay(streams, echo.tcpPort());
    if (!relay.error().empty()) {
        f.error += relay.error();
        return;
    }
    const MeasuredThread relayThread = relay.thread();
    std::promise<StepRounds> start;
    const std::shared_future<StepRounds> rounds = start.get_future().share();
    std::thread phoneThread([&] {
        UdpReferenceClient phones(relay.ports());
        f.relay = phones.run(rounds.get(), timing, echo.cpuClock(), StepRounds::TUNNEL, relayThread);
    });
    std::thread referenceThread([&] {
        UdpReferenceClient reference(streams, echo.udpPort());
        f.udpBeside = reference.run(rounds.get(), timing, echo.cpuClock());
    });
    // Here the clients don't report that they are open; the longer lead of 200 ms is their time to
    // get ready.
    start.set_value(StepRounds(Clock::now() + std::chrono::milliseconds(200), timing));
    phoneThread.join();
    referenceThread.join();
}

// Called only for a step without error. The relay's added delay is left to the summary.
void report(benchmark::State& state, const StepFigures& f)
{
    state.counters["engine_cpu_pct"] = f.session.cpuPercent;
    state.counters["engine_wait_pct"] = f.session.waitPercent;
    state.counters["added_p50_ms"] = f.addedMs(0.5);
    state.counters["added_p99_ms"] = f.addedMs(0.99);
    state.counters["lost"] = static_cast<double>(f.lost(f.session));
    state.counters["session_drops"] = static_cast<double>(f.sessionDrops);
    state.counters["bytes_per_session"] = f.bytesPerSession;
    state.counters["relayed_per_core_s"] = f.perCoreSecond(f.session);
    state.counters["c_relay_per_core_s"] = f.perCoreSecond(f.relay);
}

// Each iteration gets a fresh echo engine, which both halves use one after the other. The relay
// half is skipped once the session half has failed.
void runStep(benchmark::State& state, int streams, const StepTiming& timing, std::vector<StepFigures>& figures)
{
    for (auto _ : state) {
        MediaEchoEngine echo;
        StepFigures f;
        f.streams = streams;
        f.windowSeconds = timing.windowSeconds;
        f.error = echo.error();
        if (f.error.empty())
            runSessionHalf(streams, timing, echo, f);
        if (f.error.empty())
            runRelayHalf(streams, timing, echo, f);
        // Kept for failed steps as well, so that the summary can print the reason in their row.
        figures.push_back(f);
        if (!f.error.empty()) {
            state.SkipWithError(f.error.c_str());
            return;
        }
        // Counts the nominal windows of the two halves, 10 seconds for a window of 5, and leaves
        // out opening and closing.
        state.SetIterationTime(2 * timing.windowSeconds);
        report(state, f);
    }
}

void printSummary(const std::vector<StepFigures>& figures)
{
    std::printf("\nEcho: the benchmark's own C++ media engine. cpu/wait: the engine thread's CPU time and its wait for "
                "a core, %% of the window.\nadded: session round trip - plain UDP round trip (ms). lost: probes of the "
                "measured rounds that did not come back (drops: counted by the sessions).\nrelayed/core-s: datagrams "
                "relayed both ways per CPU second of the carrying thread; C: the plain relay's, same run.\n");
    std::printf("%8s %6s %6s %8s %8s %7s %6s %9s %11s %11s %6s\n", "sessions", "cpu", "wait", "add p50", "add p99",
                "lost", "drops", "B/session", "relayed/cs", "C relay/cs", "ratio");
    for (const StepFigures& f : figures) {
        if (!f.error.empty()) {
            std::printf("%8d  %s\n", f.streams, f.error.c_str());
            continue;
        }
        // The last column divides these two: 30000 against the relay's 60000 gives 0.50, meaning
        // twice the CPU per datagram. It shows 0 if the relay has no figure.
        const double session = f.perCoreSecond(f.session);
        const double relay = f.perCoreSecond(f.relay);
        std::printf("%8d %6.1f %6.1f %8.3f %8.3f %7ld %6ld %9.0f %11.0f %11.0f %6.2f\n", f.streams,
                    f.session.cpuPercent, f.session.waitPercent, f.addedMs(0.5), f.addedMs(0.99), f.lost(f.session),
                    f.sessionDrops, f.bytesPerSession, session, relay, relay > 0 ? session / relay : 0);
        // A second line per step, indented by an empty first column. The relay's added times are
        // taken against `udpBeside`, the reference of its own half.
        std::printf("%8s udp p50/p99 %.3f/%.3f ms, lost %ld; C relay cpu %.1f%%, added p50/p99 %.3f/%.3f ms, lost %ld; "
                    "echo cpu %.1f%%\n",
                    "", f.udp.stats.percentileMs(0.5), f.udp.stats.percentileMs(0.99), f.lost(f.udp),
                    f.relay.cpuPercent, f.relay.stats.percentileMs(0.5) - f.udpBeside.stats.percentileMs(0.5),
                    f.relay.stats.percentileMs(0.99) - f.udpBeside.stats.percentileMs(0.99), f.lost(f.relay),
                    f.session.echoCpuPercent);
    }
}

// Every step's descriptors: four sockets a session and its softphone, the echo's and the
// reference's.
void raiseDescriptorLimit()
{
    // Raises the soft limit to the hard one, which needs no privileges. 1600 sessions take 6400
    // sockets by the count above, far beyond a common soft limit of 1024. If it can't be raised
    // the program carries on with the old limit.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Writing to a connection the other end has closed then fails with an error instead of ending
    // the process.
    std::signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();
    return runStepProgram<StepFigures>(argc, argv, "mediaSession/sessions:", {200, 400, 800, 1600}, runStep,
                                       printSummary);
}
