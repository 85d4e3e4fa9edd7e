#pragma once

// An echoing media engine on loopback, on its own thread: a TCP listener whose connections start
// with the 4-byte leg hello (leg id, challenge; 16 bits each, big-endian) and then carry
// media-tunnel frames (2-byte big-endian length L, then L bytes), each sent back whole on the
// same connection; and a UDP socket that sends every datagram back to where it came from. Any
// hello is accepted. Its descriptors are moved to 1024 and above, out of the engine's way. The
// TCP listener may take another loopback address and a given port, to stand in for a media
// engine whose address a test service hands out.

#include "HighDescriptor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>

class MediaEchoEngine {
public:
    explicit MediaEchoEngine(uint32_t tcpAddress = INADDR_LOOPBACK, int tcpPort = 0)
    {
        epoll_ = raiseDescriptor(::epoll_create1(EPOLL_CLOEXEC));
        listener_ = listenTcp(tcpAddress, tcpPort);
        udp_ = bindUdp();
        if (epoll_ < 0 || listener_ < 0 || udp_ < 0) {
            error_ = std::string("echo engine: ") + std::strerror(errno);
            return;
        }
        // A burst while the echo waits for a core must not overflow the one socket all streams share.
        const int roomy = 4 << 20;
        ::setsockopt(udp_, SOL_SOCKET, SO_RCVBUF, &roomy, sizeof roomy);
        ::setsockopt(udp_, SOL_SOCKET, SO_SNDBUF, &roomy, sizeof roomy);
        watch(listener_, EPOLLIN);
        watch(udp_, EPOLLIN);
        thread_ = std::thread([this] { run(); });
        ::pthread_getcpuclockid(thread_.native_handle(), &cpuClock_);
    }

    ~MediaEchoEngine()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        for (auto& [fd, peer] : peers_)
            ::close(fd);
        for (int fd : {listener_, udp_, epoll_})
            if (fd >= 0)
                ::close(fd);
    }

    MediaEchoEngine(const MediaEchoEngine&) = delete;
    MediaEchoEngine& operator=(const MediaEchoEngine&) = delete;

    const std::string& error() const { return error_; }
    int tcpPort() const { return tcpPort_; }
    int udpPort() const { return udpPort_; }
    long hellos() const { return hellos_; }
    long framesEchoed() const { return frames_; }
    long datagramsEchoed() const { return datagrams_; }
    // The CPU clock of the echo's thread.
    clockid_t cpuClock() const { return cpuClock_; }

private:
    struct Peer {
        bool greeted = false;
        bool blocked = false; // watched for room to write
        std::string in;
        std::string out;
    };

    static sockaddr_in loopback(int port, uint32_t host = INADDR_LOOPBACK)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(host);
        address.sin_port = htons(static_cast<uint16_t>(port));
        return address;
    }

    static int portOf(int fd)
    {
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
            return 0;
        return ntohs(bound.sin_port);
    }

    int listenTcp(uint32_t host, int port)
    {
        const int fd = raiseDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        const sockaddr_in address = loopback(port, host);
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, SOMAXCONN) != 0)
            return -1;
        tcpPort_ = portOf(fd);
        return fd;
    }

    int bindUdp()
    {
        const int fd = raiseDescriptor(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        const sockaddr_in address = loopback(0);
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            return -1;
        udpPort_ = portOf(fd);
        return fd;
    }

    void watch(int fd, uint32_t events, int operation = EPOLL_CTL_ADD)
    {
        epoll_event event{};
        event.events = events;
        event.data.fd = fd;
        ::epoll_ctl(epoll_, operation, fd, &event);
    }

    void run()
    {
        epoll_event ready[256];
        while (!stop_) {
            const int n = ::epoll_wait(epoll_, ready, 256, 50);
            for (int i = 0; i < n; ++i) {
                const int fd = ready[i].data.fd;
                if (fd == listener_)
                    acceptAll();
                else if (fd == udp_)
                    echoDatagrams();
                else
                    serve(fd, ready[i].events);
            }
        }
    }

    void acceptAll()
    {
        for (;;) {
            const int accepted = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (accepted < 0)
                return;
            const int fd = raiseDescriptor(accepted);
            if (fd < 0)
                continue;
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            peers_.emplace(fd, Peer{});
            watch(fd, EPOLLIN);
        }
    }

    // In batches, so that one echo thread keeps up with every stream at once.
    void echoDatagrams()
    {
        constexpr int BATCH = 64;
        static_assert(BATCH <= 1024);
        char datagrams[BATCH][2048];
        sockaddr_in from[BATCH];
        iovec parts[BATCH];
        mmsghdr messages[BATCH];
        for (;;) {
            for (int i = 0; i < BATCH; ++i) {
                parts[i] = {datagrams[i], sizeof datagrams[i]};
                messages[i] = {};
                messages[i].msg_hdr.msg_name = &from[i];
                messages[i].msg_hdr.msg_namelen = sizeof from[i];
                messages[i].msg_hdr.msg_iov = &parts[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            const int n = ::recvmmsg(udp_, messages, BATCH, MSG_DONTWAIT, nullptr);
            if (n <= 0)
                return;
            for (int i = 0; i < n; ++i)
                parts[i].iov_len = messages[i].msg_len;
            const int sent = ::sendmmsg(udp_, messages, static_cast<unsigned>(n), 0);
            if (sent > 0)
                datagrams_ += sent;
        }
    }

    void serve(int fd, uint32_t events)
    {
        auto found = peers_.find(fd);
        if (found == peers_.end())
            return;
        Peer& peer = found->second;
        bool open = true;
        if (events & (EPOLLIN | EPOLLHUP | EPOLLERR))
            open = readFrames(fd, peer);
        if (open)
            open = flush(fd, peer);
        if (!open) {
            ::close(fd);
            peers_.erase(found);
        }
    }

    // False when the peer has gone.
    bool readFrames(int fd, Peer& peer)
    {
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
            return false;
        if (n < 0)
            return true;
        peer.in.append(chunk, static_cast<size_t>(n));
        size_t at = 0;
        if (!peer.greeted && peer.in.size() >= 4) {
            peer.greeted = true;
            ++hellos_;
            at = 4;
        }
        while (peer.greeted && peer.in.size() - at >= 2) {
            const auto* head = reinterpret_cast<const unsigned char*>(peer.in.data() + at);
            const size_t frame = 2 + (static_cast<size_t>(head[0]) << 8 | head[1]);
            if (peer.in.size() - at < frame)
                break;
            peer.out.append(peer.in, at, frame);
            at += frame;
            ++frames_;
        }
        peer.in.erase(0, at);
        return true;
    }

    // Sends what waits; watches for room while some is left. False when the peer has gone.
    bool flush(int fd, Peer& peer)
    {
        if (!peer.out.empty()) {
            const ssize_t n = ::send(fd, peer.out.data(), peer.out.size(), MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                return false;
            if (n > 0)
                peer.out.erase(0, static_cast<size_t>(n));
        }
        const bool blocked = !peer.out.empty();
        if (blocked != peer.blocked) {
            peer.blocked = blocked;
            watch(fd, blocked ? EPOLLIN | EPOLLOUT : EPOLLIN, EPOLL_CTL_MOD);
        }
        return true;
    }

    std::string error_;
    int epoll_ = -1;
    int listener_ = -1;
    int udp_ = -1;
    int tcpPort_ = 0;
    int udpPort_ = 0;
    std::unordered_map<int, Peer> peers_;
    clockid_t cpuClock_ = CLOCK_THREAD_CPUTIME_ID;
    std::atomic<bool> stop_{false};
    std::atomic<long> hellos_{0};
    std::atomic<long> frames_{0};
    std::atomic<long> datagrams_{0};
    std::thread thread_;
};
