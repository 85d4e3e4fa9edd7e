#pragma once

// Plain UDP sockets on loopback, one connected socket a stream, each sent to its own port and
// read back by a minimal epoll loop on the calling thread. As the reference, every stream goes to
// the echo engine's UDP port; as the softphones, each goes to its stream's socket in the engine.
// Its descriptors are moved to 1024 and above, so that the engine's handle numbers stay those of
// an engine alone.

#include "HighDescriptor.h"
#include "StreamStep.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

class UdpReferenceClient {
public:
    UdpReferenceClient(int streams, int port) : UdpReferenceClient(std::vector<int>(static_cast<size_t>(streams), port))
    {
    }

    // One stream a port.
    explicit UdpReferenceClient(const std::vector<int>& ports) : epoll_(raiseDescriptor(::epoll_create1(EPOLL_CLOEXEC)))
    {
        for (size_t i = 0; i < ports.size() && error_.empty(); ++i) {
            sockaddr_in echo{};
            echo.sin_family = AF_INET;
            echo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            echo.sin_port = htons(static_cast<uint16_t>(ports[i]));
            const int fd = raiseDescriptor(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            if (fd >= 0)
                sockets_.push_back(fd);
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u32 = static_cast<uint32_t>(i);
            if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&echo), sizeof echo) != 0 ||
                ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0)
                error_ = std::string("reference socket: ") + std::strerror(errno);
        }
    }

    ~UdpReferenceClient()
    {
        for (int fd : sockets_)
            ::close(fd);
        if (epoll_ >= 0)
            ::close(epoll_);
    }

    UdpReferenceClient(const UdpReferenceClient&) = delete;
    UdpReferenceClient& operator=(const UdpReferenceClient&) = delete;

    // Empty when every socket opened.
    const std::string& error() const { return error_; }

    // Each stream's local port, as its datagrams show it to the side it sends to.
    std::vector<int> localPorts() const
    {
        std::vector<int> ports;
        for (int fd : sockets_) {
            sockaddr_in local{};
            socklen_t length = sizeof local;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
            ports.push_back(ntohs(local.sin_port));
        }
        return ports;
    }

    // Runs a side's turns of the step on the calling thread (the UDP side's, by default),
    // reporting the load of `measured`.
    StepOutcome run(const StepRounds& rounds, const StepTiming& timing, clockid_t echoClock,
                    StepRounds::Side side = StepRounds::UDP, const MeasuredThread& measured = {})
    {
        StepOutcome outcome;
        outcome.error = error_;
        if (!error_.empty())
            return outcome;
        const int streams = static_cast<int>(sockets_.size());
        RtpStreamPacer pacer(streams);
        measureStep(
            rounds, side, timing, streams, echoClock, pacer, outcome,
            [&](RtpProbe::Clock::time_point until) { pump(until, pacer, outcome.stats); }, measured);
        return outcome;
    }

private:
    void pump(RtpProbe::Clock::time_point until, RtpStreamPacer& pacer, RoundTripStats& stats)
    {
        epoll_event ready[256];
        while (RtpProbe::Clock::now() < until) {
            const int n = ::epoll_wait(epoll_, ready, 256, 1);
            for (int i = 0; i < n; ++i)
                receive(ready[i].data.u32, stats);
            pacer.sendDue(RtpProbe::Clock::now(), [this](int stream, const char* probe, int length) {
                return ::send(sockets_[static_cast<size_t>(stream)], probe, static_cast<size_t>(length), 0) == length;
            });
        }
    }

    void receive(uint32_t stream, RoundTripStats& stats)
    {
        char datagram[2048];
        for (;;) {
            const ssize_t n = ::recv(sockets_[stream], datagram, sizeof datagram, 0);
            if (n < 0)
                return;
            const RtpProbe::Clock::time_point arrived = RtpProbe::Clock::now();
            RtpProbe::Seen seen;
            if (RtpProbe::read(datagram, static_cast<int>(n), seen) && seen.stream == stream)
                stats.delivered(seen, arrived);
            else
                stats.stray();
        }
    }

    int epoll_;
    std::vector<int> sockets_;
    std::string error_;
};
