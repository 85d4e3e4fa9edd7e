#pragma once

// The yardstick of the media session benchmark: the least a relay from softphone UDP to
// media-tunnel frames can do, in plain C calls on one epoll thread. Each stream has a loopback UDP
// port for its softphone and one TCP connection to the media engine (greeted with the 4-byte leg
// hello); a datagram goes out as one frame (2-byte big-endian length, kind byte 0x00, the
// datagram) and each frame that comes back goes to the softphone the stream last heard from.
// Nothing is filtered, counted per packet or logged. Frames go whole or not at all: what a full
// TCP socket will not take is dropped, save the rest of a frame it took in part, which goes
// first when the socket takes more (the stream's framing must survive overload).

#include "HighDescriptor.h"
#include "StreamStep.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

class PlainFrameRelay {
public:
    PlainFrameRelay(int streams, int echoTcpPort) : streams_(static_cast<size_t>(streams))
    {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        for (size_t i = 0; i < streams_.size() && error_.empty(); ++i)
            open(static_cast<uint32_t>(i), echoTcpPort);
        if (error_.empty())
            thread_ = std::thread([this] { run(); });
    }

    ~PlainFrameRelay()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        for (const Stream& s : streams_)
            for (int fd : {s.udp, s.tcp})
                if (fd >= 0)
                    ::close(fd);
        if (epoll_ >= 0)
            ::close(epoll_);
    }

    PlainFrameRelay(const PlainFrameRelay&) = delete;
    PlainFrameRelay& operator=(const PlainFrameRelay&) = delete;

    const std::string& error() const { return error_; }
    std::vector<int> ports() const
    {
        std::vector<int> ports;
        for (const Stream& s : streams_)
            ports.push_back(s.port);
        return ports;
    }
    // The relay thread, once it runs.
    MeasuredThread thread() { return threadFuture_.get(); }
    long dropped() const { return dropped_; }

private:
    struct Stream {
        int udp = -1;
        int tcp = -1;
        int port = 0;
        sockaddr_in phone{};
        bool knowsPhone = false;
        char in[8192];
        size_t inLength = 0;
        // The unsent rest of a frame the TCP socket took in part.
        char out[2048];
        size_t outLength = 0;
    };

    void open(uint32_t index, int echoTcpPort)
    {
        Stream& s = streams_[index];
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        s.udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s.udp < 0 || ::bind(s.udp, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(s.udp, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return fail("relay UDP");
        s.port = ntohs(address.sin_port);
        address.sin_port = htons(static_cast<uint16_t>(echoTcpPort));
        s.tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        const unsigned char hello[4] = {static_cast<unsigned char>(index >> 8), static_cast<unsigned char>(index), 0,
                                        1};
        if (s.tcp < 0 || ::connect(s.tcp, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::setsockopt(s.tcp, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
            ::send(s.tcp, hello, sizeof hello, MSG_NOSIGNAL) != sizeof hello)
            return fail("relay TCP");
        ::fcntl(s.tcp, F_SETFL, O_NONBLOCK);
        watch(s.udp, index * 2);
        watch(s.tcp, index * 2 + 1);
    }

    void fail(const char* what) { error_ = std::string(what) + ": " + std::strerror(errno); }

    void watch(int fd, uint32_t token)
    {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u32 = token;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0)
            fail("relay epoll");
    }

    void run()
    {
        MeasuredThread self;
        ::pthread_getcpuclockid(::pthread_self(), &self.cpuClock);
        self.tid = ::gettid();
        threadPromise_.set_value(self);
        epoll_event ready[256];
        while (!stop_) {
            const int n = ::epoll_wait(epoll_, ready, 256, 5);
            for (int i = 0; i < n; ++i) {
                Stream& s = streams_[ready[i].data.u32 / 2];
                if (ready[i].data.u32 % 2 == 0)
                    fromPhone(s);
                else
                    fromEngine(s);
            }
        }
    }

    void fromPhone(Stream& s)
    {
        char frame[2048];
        for (;;) {
            socklen_t length = sizeof s.phone;
            const ssize_t n =
                ::recvfrom(s.udp, frame + 3, sizeof frame - 3, 0, reinterpret_cast<sockaddr*>(&s.phone), &length);
            if (n < 0)
                return;
            s.knowsPhone = true;
            frame[0] = static_cast<char>((n + 1) >> 8);
            frame[1] = static_cast<char>((n + 1) & 0xff);
            frame[2] = 0;
            if (!flush(s))
                ++dropped_;
            else
                sendWhole(s, frame, static_cast<size_t>(n + 3));
        }
    }

    // Sends what is left of the last partial frame; true when nothing is left.
    static bool flush(Stream& s)
    {
        if (s.outLength == 0)
            return true;
        const ssize_t sent = ::send(s.tcp, s.out, s.outLength, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        std::memmove(s.out, s.out + sent, s.outLength - static_cast<size_t>(sent));
        s.outLength -= static_cast<size_t>(sent);
        return s.outLength == 0;
    }

    // A frame the socket will not take at all is dropped; of one it takes in part, the rest is
    // kept for the next flush.
    void sendWhole(Stream& s, const char* frame, size_t length)
    {
        const ssize_t sent = ::send(s.tcp, frame, length, MSG_NOSIGNAL);
        if (sent <= 0) {
            ++dropped_;
            return;
        }
        s.outLength = length - static_cast<size_t>(sent);
        std::memcpy(s.out, frame + sent, s.outLength);
    }

    void fromEngine(Stream& s)
    {
        const ssize_t n = ::recv(s.tcp, s.in + s.inLength, sizeof s.in - s.inLength, 0);
        if (n <= 0)
            return;
        s.inLength += static_cast<size_t>(n);
        size_t at = 0;
        while (s.inLength - at >= 2) {
            const auto* head = reinterpret_cast<const unsigned char*>(s.in + at);
            const size_t frame = 2 + (static_cast<size_t>(head[0]) << 8 | head[1]);
            if (s.inLength - at < frame)
                break;
            // A frame without its kind byte carries no datagram.
            if (s.knowsPhone && frame >= 3)
                ::sendto(s.udp, s.in + at + 3, frame - 3, 0, reinterpret_cast<sockaddr*>(&s.phone), sizeof s.phone);
            at += frame;
        }
        std::memmove(s.in, s.in + at, s.inLength - at);
        s.inLength -= at;
    }

    std::vector<Stream> streams_;
    int epoll_ = -1;
    std::string error_;
    std::atomic<bool> stop_{false};
    std::atomic<long> dropped_{0};
    std::promise<MeasuredThread> threadPromise_;
    std::future<MeasuredThread> threadFuture_ = threadPromise_.get_future();
    std::thread thread_;
};
