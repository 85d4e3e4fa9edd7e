// OPTIONS relayed by the engine's SIP proxy: a sipp client sends OPTIONS over UDP on loopback at
// a fixed rate for a few seconds to the proxy, which forwards them statefully to a sipp server
// and passes its 200s back. In the same run and with the same traffic: (a) the sipp client
// talking to the sipp server directly, and (b) a stateful proxy from Debian's packages as the
// reference (kamailio, one worker, every request relayed with t_relay).
//
// The engine's proxy runs twice: in this process with no logger (what the proxy itself costs),
// and as a user runs it, the `vdclient` daemon at its default log level with its log file.
//
// Per road: "successful", "failed" and "unfinished" are sipp's transactions (none failed or
// unfinished is the pass mark); "tx_per_s" the successful ones over sipp's sending span;
// "rcvbuf_drops" the datagrams the system dropped for lack of receive buffer during the run
// (Udp RcvbufErrors of /proc/net/snmp, which netstat -su shows, system-wide) and
// "socket_drops" those of the relay's own UDP socket; "cpu_us_per_tx" the CPU time of the
// engine and SIP stack threads (the reference: all its processes) per successful transaction,
// "stack_cpu_us_per_tx" the stack thread's share;
// "median_ms" and "p99_ms" the round trips of a probe that sends one OPTIONS every 5 ms beside
// the load on the same road, those never answered counted as losses (an infinite p99 when more
// than 1 % were lost). main prints each road per rate with the latency it adds over the
// direct road (goal: CPU per transaction and added median no more than the reference's, 8,000
// transactions per second and more with none failed or dropped).

#include "sipstack/SipMessage.h"
#include "sipstack/peer/SippProcess.h"
#include "support/LoopbackSocket.h"

#include "KamailioRelay.h"
#include "LatencySamples.h"
#include "ProcessMeasures.h"
#include "Relay.h"
#include "SippRoads.h"
#include "SystemMeasures.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using benchmeasures::loadAverage;
using benchmeasures::systemReceiveBufferErrors;
using benchmeasures::systemUdpInErrors;
using benchmeasures::udpSocketDrops;
using benchrelays::KamailioRelay;
using benchrelays::Relay;
using benchroads::Outcome;
using benchroads::Road;
using Clock = std::chrono::steady_clock;
using sippeer::SippProcess;

constexpr int secondsPerRate = 3;
constexpr int sippOwnSlackS = 17;
constexpr auto probeInterval = std::chrono::milliseconds(5);

// One OPTIONS every few milliseconds on the road beside the load, timed to its 200. When it stops
// sending it waits up to a second for the answers still on their way; a probe never answered is
// a loss in the percentiles.
class LatencyProbe {
public:
    explicit LatencyProbe(int port) : port_(port), socket_(testsupport::bindLoopback(SOCK_DGRAM, ownPort_))
    {
        thread_ = std::thread([this] { loop(); });
    }
    ~LatencyProbe() { stop(); }

    void stop()
    {
        stopping_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (socket_ >= 0) {
            ::close(socket_);
        }
        socket_ = -1;
    }

    // Valid once stopped.
    const LatencySamples& samples() const { return samples_; }

private:
    static constexpr auto patience = std::chrono::seconds(1);

    std::string request(int number) const
    {
        const std::string n = std::to_string(number);
        const std::string self = "127.0.0.1:" + std::to_string(ownPort_);
        return "OPTIONS sip:probe@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP " + self + ";branch=z9hG4bK-probe-" + n +
               "\r\nMax-Forwards: 70\r\nFrom: <sip:probe@" + self +
               ">;tag=probe\r\nTo: <sip:service@127.0.0.1>\r\n"
               "Call-ID: probe-" +
               n + "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
    }

    void loop()
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(port_));
        int number = 0;
        Clock::time_point next = Clock::now();
        while (!stopping_) {
            if (Clock::now() >= next) {
                const std::string text = request(++number);
                sent_["probe-" + std::to_string(number)] = Clock::now();
                ::sendto(socket_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
                next += probeInterval;
            }
            receiveOne();
        }
        const Clock::time_point giveUp = Clock::now() + patience;
        while (!sent_.empty() && Clock::now() < giveUp) {
            receiveOne();
        }
        samples_.lost(static_cast<long>(sent_.size()));
    }

    // Waits a millisecond at most for one answer.
    void receiveOne()
    {
        char buffer[65536];
        pollfd wait{socket_, POLLIN, 0};
        if (::poll(&wait, 1, 1) != 1) {
            return;
        }
        const ssize_t length = ::recv(socket_, buffer, sizeof buffer, 0);
        const auto answer =
            length > 0 ? sipstack::SipMessage::make(std::string(buffer, static_cast<std::size_t>(length))) : nullptr;
        if (answer == nullptr || answer->statusCode() != 200) {
            return;
        }
        const auto found = sent_.find(answer->callId());
        if (found != sent_.end()) {
            samples_.answered(std::chrono::duration<double, std::milli>(Clock::now() - found->second).count());
            sent_.erase(found);
        }
    }

    int port_;
    int ownPort_ = 0;
    int socket_;
    std::map<std::string, Clock::time_point> sent_;
    LatencySamples samples_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
};

SippProcess::Options serverOptions()
{
    return benchroads::sippServerOptions("uas-non-invite.xml",
                                         std::chrono::seconds(secondsPerRate + sippOwnSlackS + 20));
}
SippProcess::Options clientOptions(int rate, int port)
{
    SippProcess::Options options;
    // The proxy answers 100 first; the other roads do not.
    options.scenario = "uac-via-proxy-options.xml";
    options.remotePort = port;
    options.rate = rate;
    options.calls = rate * secondsPerRate;
    options.lingerMs = 0;
    options.traceMessages = false;
    options.extraArguments = {
        "-timeout",        std::to_string(secondsPerRate + sippOwnSlackS) + "s", "-fd", "1", "-key", "hop_header",
        "Max-Forwards: 70"};
    options.timeLimit = std::chrono::seconds(secondsPerRate + sippOwnSlackS + 10);
    return options;
}

void runLoad(int rate, int port, const Relay* relay, Outcome& outcome)
{
    const SippProcess::Options options = clientOptions(rate, port);
    outcome.calls = options.calls;
    SippProcess client(options);
    const long errorsBefore = systemReceiveBufferErrors();
    const long inErrorsBefore = systemUdpInErrors();
    const long dropsBefore = udpSocketDrops(port);
    const double cpuBefore = relay != nullptr ? relay->cpuSeconds() : 0;
    const double stackCpuBefore = relay != nullptr ? relay->stackCpuSeconds() : 0;
    LatencyProbe probe(port);
    const Clock::time_point began = Clock::now();
    outcome.sipp = client.run();
    // sipp's sending span: the calls at the rate, or less when it ended sooner.
    outcome.seconds = std::min(std::chrono::duration<double>(Clock::now() - began).count(),
                               static_cast<double>(options.calls) / rate);
    probe.stop();
    outcome.cpuSeconds = relay != nullptr ? relay->cpuSeconds() - cpuBefore : 0;
    outcome.stackCpuSeconds = relay != nullptr ? relay->stackCpuSeconds() - stackCpuBefore : 0;
    outcome.receiveBufferErrors = systemReceiveBufferErrors() - errorsBefore;
    outcome.inErrors = systemUdpInErrors() - inErrorsBefore;
    outcome.loadAverage = loadAverage();
    outcome.socketDrops = udpSocketDrops(port) - dropsBefore;
    outcome.medianMs = probe.samples().percentileMs(0.5);
    outcome.p99Ms = probe.samples().percentileMs(0.99);
    if (outcome.sipp.successful < 0) {
        outcome.error = client.error().empty() ? client.report() : client.error();
    }
}

Outcome runRoad(Road road, int rate)
{
    return benchroads::runOnRoad(
        road, serverOptions(), {{}, KamailioRelay::plainRelay()},
        [rate](int port, const Relay* relay, Outcome& outcome) { runLoad(rate, port, relay, outcome); });
}

} // namespace

int main(int argc, char** argv)
{
    benchroads::Roads roads{"BM_SippToSipp", "BM_EngineProxy", "BM_ReferenceProxy", "tx", "tx/s", "probe"};
    roads.engineLabel = "in-proc";
    roads.daemon = "BM_EngineDaemon";
    return benchroads::runRoads(argc, argv, roads, runRoad, {2000, 4000, 8000, 12000});
}
