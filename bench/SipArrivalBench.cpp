// How long a SIP message waits between the stack's thread and the proxy's engine thread: with
// the stack waking the engine's reactor on arrival, against the plain 10 ms poll alone, in one
// run. Counts the messages the engine thread took off the queue, one in flight at a time.

#include "sip/ProxyStack.h"
#include "sip/StackArrivalWakeUp.h"
#include "sipstack/Message.h"
#include "sipstack/TransactionUser.h"
#include "support/LoopbackSocket.h"
#include "thread/TimeValue.h"
#include "util/Reactor.h"
#include "util/TimeoutListener.h"
#include "util/Timer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Takes messages off its queue in drain(), reached from the periodic timer in both set-ups and
// from the arrival wake-up when that is asked for, so the two runs differ only in what triggers
// the drain.
class Engine : public sipstack::TransactionUser, private TimeoutListener {
public:
    // The poll runs in either case. Alone, it makes a message that just missed a tick wait nearly
    // the full 10 ms.
    Engine(Reactor& reactor, bool wakeUpOnArrival) : poll_(this, 0, 10000, Timer::PERIODIC, nullptr, &reactor)
    {
        if (wakeUpOnArrival) {
            wakeUp_ = std::make_unique<StackArrivalWakeUp>([this] { drain(); }, &reactor);
            setArrivalNotice([this] { wakeUp_->arrived(); });
        }
    }
    // The notice calls through wakeUp_, so it is withdrawn here, before the members are destroyed.
    ~Engine() override { setArrivalNotice({}); }
    const std::string& name() const override { return name_; }
    long taken = 0;
    Clock::time_point lastTaken;

private:
    void onTimeout(const void*) override { drain(); }
    void drain()
    {
        // Empties the queue, as one trigger may stand for several messages; lastTaken keeps the
        // time of the last one only, which is enough with one in flight.
        while (getNext() != nullptr) {
            ++taken;
            lastTaken = Clock::now();
        }
    }
    std::string name_ = "bench";
    Timer poll_;
    std::unique_ptr<StackArrivalWakeUp> wakeUp_;
};

// The number goes into both the branch and the Call-ID, since a repeated branch would pass for a
// retransmission of the same transaction instead of a new message.
std::string options(int number)
{
    return "OPTIONS sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bK-b" + std::to_string(number) +
           "\r\nMax-Forwards: 70\r\nFrom: <sip:a@127.0.0.1>;tag=1\r\nTo: <sip:b@127.0.0.1>\r\nCall-ID: b-" +
           std::to_string(number) + "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
}

// Microseconds from each datagram's send to its arrival on the engine thread.
std::vector<double> measure(bool wakeUpOnArrival, int messages)
{
    // Destruction runs in reverse order: the stack goes before the engine it delivers to, and the
    // engine before the reactor its timer uses.
    Reactor reactor(Reactor::Role::Private);
    Engine engine(reactor, wakeUpOnArrival);
    ProxyStack stack(engine);
    const unsigned short port = stack.bind(0, "127.0.0.1");
    stack.startThread();
    int unused = 0;
    const int fd = testsupport::bindLoopback(SOCK_DGRAM, unused);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    std::vector<double> waits;
    for (int number = 0; number < messages; ++number) {
        const std::string text = options(number);
        const long before = engine.taken;
        const Clock::time_point sent = Clock::now();
        ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        // This thread plays the engine thread by running the reactor itself. A message not taken
        // within a second is given up and leaves no sample, so the result may be shorter than
        // `messages`.
        while (engine.taken == before && Clock::now() - sent < std::chrono::seconds(1)) {
            TimeValue slice(0, 100000);
            reactor.handle_events(&slice);
        }
        if (engine.taken > before)
            waits.push_back(std::chrono::duration<double, std::micro>(engine.lastTaken - sent).count());
    }
    ::close(fd);
    return waits;
}

// Takes its own copy because nth_element reorders it. With 1000 values, 0.5 picks index 500 of the
// sorted order; the min keeps a fraction of 1 on the last value.
double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())));
    std::nth_element(values.begin(), values.begin() + static_cast<long>(at), values.end());
    return values[at];
}

} // namespace

int main()
{
    constexpr int messages = 1000;
    const std::vector<double> woken = measure(true, messages);
    const std::vector<double> polled = measure(false, messages);
    std::printf("%-22s %10s %12s %12s\n", "road", "delivered", "median us", "p99 us");
    std::printf("%-22s %10zu %12.1f %12.1f\n", "wake-up on arrival", woken.size(), percentile(woken, 0.5),
                percentile(woken, 0.99));
    std::printf("%-22s %10zu %12.1f %12.1f\n", "10 ms poll alone", polled.size(), percentile(polled, 0.5),
                percentile(polled, 0.99));
    // Medians of 50 and 5000 us would give 100.0; 0 when the woken run has no samples.
    const double ratio = percentile(woken, 0.5) > 0 ? percentile(polled, 0.5) / percentile(woken, 0.5) : 0;
    std::printf("median wait, poll alone / wake-up: %.1f\n", ratio);
    return 0;
}
