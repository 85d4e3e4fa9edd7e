// How long ICE takes on loopback: two ICE sessions of one call (host candidates, the engine's
// own reactor timers), from the exchange of credentials and candidates (when the first checks
// go out) until both sides completed and the controlled side heard the nomination. Twice: with
// nothing better than the winning pair still being checked, and with a better pair of the
// controlling side's that never answers, where completion waits for the 3-second grace.
// Twenty runs each; the median is the figure.
//
//   IceCompletionBench [benchmark flags]

#include "media/CompoundMediaSessionImpl.h"
#include "media/CompoundMediaSessionOwner.h"
#include "media/TransportPair.h"
#include "sdk/core/UdpPortManager.h"
#include "support/ReactorLoop.h"
#include "util/Reactor.h"

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

class BenchOwner : public CompoundMediaSessionOwner {
public:
    explicit BenchOwner(bool controlling) : controlling_(controlling) {}
    std::string getCallIdentifier() override { return "call-bench"; }
    std::string getRemoteUser() override { return "bob"; }
    std::string getInitiator() override { return "alice"; }
    void mediaReserved(const std::string&) override { reserved = true; }
    void mediaFailed(MediaSession*, CallEndReason*) override { failed = true; }
    void mediaConnected(const std::string&) override {}
    void mediaDisconnected(const std::string&, CallEndReason*) override {}
    void mediaChanged(const std::string&) override {}
    bool isControllingIce() override { return controlling_; }

    bool reserved = false;
    bool failed = false;

private:
    bool controlling_;
};

// A loopback UDP port that takes checks and never answers.
class BlackHole {
public:
    BlackHole() : fd_(::socket(AF_INET, SOCK_DGRAM, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~BlackHole() { ::close(fd_); }
    unsigned port() const { return port_; }

private:
    int fd_;
    unsigned port_ = 0;
};

// Seconds from the exchange to completion on both sides; negative when it did not complete.
double oneRun(Reactor& reactor, UdpPortManager& ports, bool betterPairPending)
{
    IceSessionSettings settings;
    settings.media.ports = &ports;
    settings.reactor = &reactor;
    BenchOwner ownerA(true);
    BenchOwner ownerB(false);
    auto* a =
        new CompoundMediaSessionImpl(nullptr, "audio", &ownerA, "call-bench", 64, false, nullptr, nullptr, settings);
    auto* b =
        new CompoundMediaSessionImpl(nullptr, "audio", &ownerB, "call-bench", 64, false, nullptr, nullptr, settings);
    a->init();
    b->init();
    testsupport::runUntil(reactor, [&] { return ownerA.reserved && ownerB.reserved; });
    BlackHole holeRtp;
    BlackHole holeRtcp;
    std::vector<AlternateMediaAddress> towardsB = b->getAlternates();
    if (betterPairPending) {
        // Pair priorities differ by the lower candidate first: B's real ones are made the lower,
        // the hole's pairs come first in A's list.
        const unsigned best = towardsB[0].priority;
        for (AlternateMediaAddress& candidate : towardsB)
            candidate.priority -= 1000;
        towardsB.emplace_back("hole", 1, "127.0.0.1", holeRtp.port(), best, "host", "udp", "", 0);
        towardsB.emplace_back("hole", 2, "127.0.0.1", holeRtcp.port(), best - 1, "host", "udp", "", 0);
    }
    const auto start = std::chrono::steady_clock::now();
    b->setRemoteIceUFrag(a->getLocalIceUFrag());
    b->setRemoteIcePass(a->getLocalIcePass());
    b->setPeersAlternates(a->getAlternates());
    a->setRemoteIceUFrag(b->getLocalIceUFrag());
    a->setRemoteIcePass(b->getLocalIcePass());
    a->setPeersAlternates(towardsB);
    const bool done = testsupport::runUntil(
        reactor,
        [&] {
            const TransportPair* nominated = b->checkList().getValidRtpPair();
            return a->isCheckCompleted() && b->isCheckCompleted() && nominated != nullptr && nominated->isNominated();
        },
        10.0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ownerA.failed)
        a->close(nullptr);
    if (!ownerB.failed)
        b->close(nullptr);
    testsupport::runFor(reactor, 0.05);
    return done ? seconds : -1.0;
}

void completion(benchmark::State& state)
{
    Reactor reactor;
    UdpPortManager ports{20000, 40000};
    const bool betterPairPending = state.range(0) != 0;
    for (auto _ : state) {
        const double seconds = oneRun(reactor, ports, betterPairPending);
        if (seconds < 0) {
            state.SkipWithError("ICE did not complete within 10 s");
            break;
        }
        state.SetIterationTime(seconds);
    }
}

BENCHMARK(completion)
    ->ArgName("betterPairPending")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
