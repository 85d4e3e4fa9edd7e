// Non-INVITE transactions per second through the SIP stack: a sipp client sends OPTIONS over UDP
// on loopback at a fixed rate for a few seconds to a stack whose transaction user, on a thread of
// its own, drains the stack's queue every 10 ms (as the proxy polls it) and answers each request
// 200 through SipStack::send. The plain reference, in the same run and with the same sipp
// traffic, is a bare UDP loop that answers 200 by copying Via, From, To, Call-ID and CSeq.
// "successful" and "failed" are the transactions sipp reports, "unfinished" those it had not
// finished (or not started) when its time limit ended it (none failed or unfinished is the pass
// mark); "rcvbuf_drops" the datagrams the system dropped on the answering side's socket during
// the run, mostly on a full receive buffer (sipp's retransmissions would hide them);
// "tx_per_s" the successful ones over the span from the first request answered to the last;
// "cpu_us_per_tx" is the CPU time of the stack thread and the answering thread (the reference:
// of its loop) per successful transaction, "stack_cpu_us_per_tx" the stack thread's alone.
// main prints both sides per rate and their ratios (goal: 10,000 transactions per second with
// none failed or dropped, at 60 us of CPU per transaction or less).
//
// BM_RelayedTransactionWork: the stack thread's own work for one OPTIONS the proxy relays, without
// sockets or threads, so that it measures steadily on a busy machine: the request read, its server
// transaction, the forwarded copy's client transaction, the 100 and the 200 sent back through the
// server transaction, the answer read and matched; every message encoded as a transport would.
//
// BM_KeptAnswerBytes: the heap a UDP non-INVITE server transaction holds from its answer until
// timer J ends it (64*T1), per transaction, with sipp's OPTIONS as the request.

#include "sipstack/Helper.h"
#include "sipstack/SipMessage.h"
#include "sipstack/SipStack.h"
#include "sipstack/StackThread.h"
#include "sipstack/TransactionLayer.h"
#include "sipstack/TransactionLayerUser.h"
#include "sipstack/TransactionSender.h"
#include "sipstack/TransactionUser.h"
#include "sipstack/Transport.h"
#include "sipstack/peer/SippProcess.h"

#include "CounterKeeper.h"
#include "ProcessMeasures.h"
#include "SippLoadCounters.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using benchmeasures::cpuSecondsOfThread;
using benchmeasures::threadIds;
using benchmeasures::udpSocketDrops;
using Clock = std::chrono::steady_clock;
using sippeer::SippProcess;

constexpr int secondsPerRate = 3;
// How long past its planned end sipp may run for an overloaded stack.
constexpr int sippOwnSlackS = 17;
constexpr auto pollPeriod = std::chrono::milliseconds(10);

double cpuSecondsOfThisThread()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Whether a header line carries the name in its long or compact form ("Call-ID:" / "i:").
bool isHeader(std::string_view line, std::string_view longName, std::string_view compactName)
{
    for (std::string_view name : {longName, compactName}) {
        if (line.size() > name.size() && line[name.size()] == ':' &&
            std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            })) {
            return true;
        }
    }
    return false;
}

// The reference's whole work on a request: its Via, From, To, Call-ID and CSeq lines copied
// under a 200 status line. Empty for a datagram that is no request.
std::string answer200(std::string_view request)
{
    if (request.substr(0, 4) == "SIP/") {
        return {};
    }
    std::string out = "SIP/2.0 200 OK\r\n";
    std::size_t at = request.find("\r\n");
    while (at != std::string_view::npos) {
        const std::size_t start = at + 2;
        const std::size_t end = request.find("\r\n", start);
        if (end == std::string_view::npos || end == start) {
            break;
        }
        const std::string_view line = request.substr(start, end - start);
        if (isHeader(line, "Via", "v") || isHeader(line, "From", "f") || isHeader(line, "To", "t") ||
            isHeader(line, "Call-ID", "i") || isHeader(line, "CSeq", "")) {
            out.append(line).append("\r\n");
        }
        at = end;
    }
    return out + "Content-Length: 0\r\n\r\n";
}

// When the first and the last request of a run arrived: the rate is the transactions over
// that span, free of sipp's start and end.
class RequestSpan {
public:
    void seen()
    {
        const long long now = Clock::now().time_since_epoch().count();
        long long none = 0;
        first_.compare_exchange_strong(none, now);
        last_ = now;
    }
    double seconds() const { return std::chrono::duration<double>(Clock::duration(last_ - first_)).count(); }

private:
    std::atomic<long long> first_{0};
    std::atomic<long long> last_{0};
};

// What one side did in one run.
struct Side {
    long calls = 0;
    SippProcess::Outcome outcome;
    double seconds = 0;
    double cpuSeconds = 0;
    // The stack's own thread alone (the reference: none).
    double stackCpuSeconds = 0;
    long receiveBufferDrops = 0;
    std::string error;
};

// The transaction user: drains the queue each poll period and answers every request 200.
class AnsweringUser : public sipstack::TransactionUser {
public:
    AnsweringUser(sipstack::SipStack& stack, RequestSpan& span) : stack_(stack), span_(span) {}
    ~AnsweringUser() override { stop(); }

    const std::string& name() const override { return name_; }

    void start()
    {
        thread_ = std::thread([this] { loop(); });
    }
    void stop()
    {
        stopping_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    void loop()
    {
        const double cpuStart = cpuSecondsOfThisThread();
        while (!stopping_) {
            while (std::unique_ptr<sipstack::Message> message = getNext()) {
                auto* request = dynamic_cast<sipstack::SipMessage*>(message.get());
                if (request != nullptr && request->isRequest()) {
                    span_.seen();
                    stack_.send(sipstack::Helper::makeResponse(*request, 200));
                }
            }
            cpuSeconds_ = cpuSecondsOfThisThread() - cpuStart;
            std::this_thread::sleep_for(pollPeriod);
        }
    }

public:
    double cpuSeconds() const { return cpuSeconds_.load(); }

private:
    sipstack::SipStack& stack_;
    RequestSpan& span_;
    std::atomic<double> cpuSeconds_{0};
    std::string name_ = "bench user";
    std::thread thread_;
    std::atomic<bool> stopping_{false};
};

SippProcess::Options clientOptions(int rate, int port)
{
    SippProcess::Options options;
    options.role = SippProcess::Role::Client;
    options.scenario = "uac-options.xml";
    options.remotePort = port;
    options.rate = rate;
    options.calls = rate * secondsPerRate;
    options.lingerMs = 0;
    options.traceMessages = false;
    // sipp ends itself and writes its final statistics before the harness would kill it.
    options.extraArguments = {"-timeout", std::to_string(secondsPerRate + sippOwnSlackS) + "s", "-fd", "1"};
    options.timeLimit = std::chrono::seconds(secondsPerRate + sippOwnSlackS + 10);
    return options;
}

Side runSipp(int rate, int port, const RequestSpan& span)
{
    Side side;
    const SippProcess::Options options = clientOptions(rate, port);
    side.calls = options.calls;
    SippProcess sipp(options);
    const long dropsBefore = udpSocketDrops(port);
    side.outcome = sipp.run();
    side.receiveBufferDrops = udpSocketDrops(port) - dropsBefore;
    side.seconds = span.seconds();
    if (side.outcome.successful < 0) {
        side.error = sipp.error().empty() ? sipp.report() : sipp.error();
    }
    return side;
}

Side runThroughStack(int rate)
{
    sipstack::SipStack stack;
    RequestSpan span;
    AnsweringUser user(stack, span);
    stack.registerTransactionUser(user);
    const unsigned short port = stack.addTransport(sipstack::TransportType::UDP, 0, "127.0.0.1")->port();

    const std::set<int> before = threadIds();
    sipstack::StackThread thread(stack);
    thread.run();
    int stackThreadId = 0;
    for (int id : threadIds()) {
        stackThreadId = before.count(id) == 0 ? id : stackThreadId;
    }
    user.start();

    const double cpuBefore = cpuSecondsOfThread(stackThreadId);
    const double userCpuBefore = user.cpuSeconds();
    Side side = runSipp(rate, port, span);
    side.stackCpuSeconds = cpuSecondsOfThread(stackThreadId) - cpuBefore;
    user.stop();
    side.cpuSeconds = side.stackCpuSeconds + user.cpuSeconds() - userCpuBefore;

    stack.shutdown();
    thread.shutdown();
    thread.waitForShutdown(300);
    stack.unregisterTransactionUser(user);
    return side;
}

// The plain reference: a bound UDP socket and a loop answering on the thread that measures it.
class UdpResponder {
public:
    UdpResponder()
    {
        socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
        thread_ = std::thread([this] { loop(); });
    }
    ~UdpResponder()
    {
        stopping_ = true;
        thread_.join();
        ::close(socket_);
    }

    int port() const { return port_; }
    const RequestSpan& span() const { return span_; }
    double cpuSeconds() const { return cpuSeconds_.load(); }

private:
    void loop()
    {
        const double cpuStart = cpuSecondsOfThisThread();
        char buffer[65536];
        while (!stopping_) {
            pollfd wait{socket_, POLLIN, 0};
            if (::poll(&wait, 1, 50) <= 0) {
                continue;
            }
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n =
                ::recvfrom(socket_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n <= 0) {
                continue;
            }
            const std::string response = answer200(std::string_view(buffer, static_cast<std::size_t>(n)));
            if (!response.empty()) {
                span_.seen();
                ::sendto(socket_, response.data(), response.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
            }
            cpuSeconds_ = cpuSecondsOfThisThread() - cpuStart;
        }
    }

    int socket_ = -1;
    int port_ = 0;
    RequestSpan span_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<double> cpuSeconds_{0};
};

Side runReference(int rate)
{
    UdpResponder responder;
    const double cpuBefore = responder.cpuSeconds();
    Side side = runSipp(rate, responder.port(), responder.span());
    side.cpuSeconds = responder.cpuSeconds() - cpuBefore;
    return side;
}

void report(benchmark::State& state, const Side& side)
{
    if (!side.error.empty() || side.seconds <= 0) {
        state.SkipWithError(side.error.empty() ? "no request arrived" : side.error.c_str());
        return;
    }
    setSippLoadCounters(state, {side.outcome.successful, side.outcome.failed, side.calls, side.seconds, side.cpuSeconds,
                                side.stackCpuSeconds});
    state.counters["cpu_share"] = side.cpuSeconds / side.seconds;
    state.counters["rcvbuf_drops"] = static_cast<double>(side.receiveBufferDrops);
    state.SetIterationTime(side.seconds);
}

void BM_StackNonInvite(benchmark::State& state)
{
    for (auto _ : state) {
        report(state, runThroughStack(static_cast<int>(state.range(0))));
    }
}

void BM_PlainUdpReference(benchmark::State& state)
{
    for (auto _ : state) {
        report(state, runReference(static_cast<int>(state.range(0))));
    }
}

void rates(benchmark::internal::Benchmark* bench)
{
    for (int rate : {1000, 2000, 5000, 8000, 10000, 12000, 16000}) {
        bench->Arg(rate);
    }
    bench->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_StackNonInvite)->Apply(rates);
BENCHMARK(BM_PlainUdpReference)->Apply(rates);

// A transaction layer's surroundings that put nothing on a wire and drop what goes up.
class NullSurroundings : public sipstack::TransactionSender, public sipstack::TransactionLayerUser {
public:
    bool send(const sipstack::SipMessage&, const sipstack::TransactionDestination&) override { return true; }
    bool sendEncoded(const sipstack::TransportOutgoing&, const sipstack::TransactionDestination&) override
    {
        return true;
    }
    void onMessage(std::unique_ptr<sipstack::SipMessage>, bool) override {}
};

// sipp's OPTIONS as the stack reads it, with the source noted in its Via.
std::string sippOptions(int number)
{
    const std::string n = std::to_string(number);
    return "OPTIONS sip:service@127.0.0.1:5060 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:5061;branch=z9hG4bK-4242-" +
           n +
           "-0;received=127.0.0.1;rport=5061\r\n"
           "Max-Forwards: 70\r\n"
           "From: sipp <sip:sipp@127.0.0.1:5061>;tag=4242SIPpTag00" +
           n +
           "\r\n"
           "To: <sip:service@127.0.0.1:5060>\r\n"
           "Call-ID: " +
           n +
           "-4242@127.0.0.1\r\n"
           "CSeq: 1 OPTIONS\r\n"
           "Contact: <sip:sipp@127.0.0.1:5061;transport=UDP>\r\n"
           "Accept: application/sdp\r\n"
           "Content-Length: 0\r\n\r\n";
}

// A transaction layer's surroundings that encode what goes on the wire, as a transport does, and
// keep what goes up for the caller.
class EncodingSurroundings : public sipstack::TransactionSender, public sipstack::TransactionLayerUser {
public:
    bool send(const sipstack::SipMessage& message, const sipstack::TransactionDestination&) override
    {
        benchmark::DoNotOptimize(message.encode());
        return true;
    }
    bool sendEncoded(const sipstack::TransportOutgoing& outgoing, const sipstack::TransactionDestination&) override
    {
        benchmark::DoNotOptimize(outgoing.bytes.data());
        return true;
    }
    void onMessage(std::unique_ptr<sipstack::SipMessage> message, bool) override { passed = std::move(message); }

    std::unique_ptr<sipstack::SipMessage> passed;
};

// The server's 200 to the forwarded request, as the stack reads it.
std::string serverAnswer(const sipstack::SipMessage& forwarded)
{
    std::unique_ptr<sipstack::SipMessage> answer = sipstack::Helper::makeResponse(forwarded, 200);
    sipstack::NameAddr to = answer->to();
    to.setParam("tag", "server");
    answer->setTo(to);
    return answer->encode();
}

void BM_RelayedTransactionWork(benchmark::State& state)
{
    EncodingSurroundings surroundings;
    sipstack::TransactionLayer layer(surroundings, surroundings);
    const sipstack::TransactionDestination phone{"127.0.0.1", 5061, sipstack::TransportType::UDP};
    const sipstack::TransactionDestination server{"127.0.0.1", 5070, sipstack::TransportType::UDP};
    int number = 0;
    for (auto _ : state) {
        layer.receive(sipstack::SipMessage::make(sippOptions(++number), true), phone);
        std::unique_ptr<sipstack::SipMessage> request = std::move(surroundings.passed);
        auto forwarded = std::make_unique<sipstack::SipMessage>(*request);
        forwarded->pushVia(sipstack::Via("SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK-proxy-" + std::to_string(number)));
        const std::string answerText = serverAnswer(*forwarded);
        (void)layer.sendRequest(std::move(forwarded), server);
        (void)layer.sendResponse(sipstack::Helper::makeResponse(*request, 100));
        layer.receive(sipstack::SipMessage::make(answerText, true), server);
        std::unique_ptr<sipstack::SipMessage> answer = std::move(surroundings.passed);
        if (!answer) {
            state.SkipWithError("the answer did not go up");
            return;
        }
        answer->popVia();
        (void)layer.sendResponse(std::move(answer));
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RelayedTransactionWork)->Unit(benchmark::kMicrosecond);

void BM_KeptAnswerBytes(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        NullSurroundings surroundings;
        sipstack::TransactionLayer layer(surroundings, surroundings);
        const std::size_t before = mallinfo2().uordblks;
        for (int i = 0; i < count; ++i) {
            std::unique_ptr<sipstack::SipMessage> request = sipstack::SipMessage::make(sippOptions(i), true);
            std::unique_ptr<sipstack::SipMessage> answer = sipstack::Helper::makeResponse(*request, 200);
            layer.receive(std::move(request), {"127.0.0.1", 5061, sipstack::TransportType::UDP});
            if (layer.sendResponse(std::move(answer))) {
                state.SkipWithError("an answer found no transaction");
                return;
            }
        }
        const std::size_t after = mallinfo2().uordblks;
        if (layer.transactionCount() != static_cast<std::size_t>(count)) {
            state.SkipWithError("transactions were not kept");
            return;
        }
        state.counters["bytes_per_kept_tx"] = static_cast<double>(after - before) / count;
        state.counters["mb_at_5000_per_s"] = static_cast<double>(after - before) / count * 5000 * 32 / 1e6;
    }
}

BENCHMARK(BM_KeptAnswerBytes)->Arg(20000)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CounterKeeper reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const auto& [rate, stack] : reporter.counters["BM_StackNonInvite"]) {
        const auto plain = reporter.counters["BM_PlainUdpReference"].find(rate);
        if (plain == reporter.counters["BM_PlainUdpReference"].end()) {
            continue;
        }
        const auto value = CounterKeeper::valueOf;
        const double stackCpu = value(stack, "cpu_us_per_tx");
        const double plainCpu = value(plain->second, "cpu_us_per_tx");
        std::printf("rate %s/s: stack %.0f tx/s (%.0f ok, %.0f failed, %.0f unfinished, %.0f dropped, %.1f us CPU "
                    "per tx, %.1f of it the stack thread's), plain %.0f tx/s (%.0f ok, %.0f failed, %.0f unfinished, "
                    "%.0f dropped, %.1f us CPU per tx); tx/s ratio %.3f, CPU per tx ratio %.1f\n",
                    rate.c_str(), value(stack, "tx_per_s"), value(stack, "successful"), value(stack, "failed"),
                    value(stack, "unfinished"), value(stack, "rcvbuf_drops"), stackCpu,
                    value(stack, "stack_cpu_us_per_tx"), value(plain->second, "tx_per_s"),
                    value(plain->second, "successful"), value(plain->second, "failed"),
                    value(plain->second, "unfinished"), value(plain->second, "rcvbuf_drops"), plainCpu,
                    value(stack, "tx_per_s") / std::max(1.0, value(plain->second, "tx_per_s")),
                    plainCpu > 0 ? stackCpu / plainCpu : 0.0);
    }
    benchmark::Shutdown();
    return 0;
}
