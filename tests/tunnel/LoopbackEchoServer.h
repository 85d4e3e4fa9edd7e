#pragma once

// A TCP server on 127.0.0.1 in a thread of its own that sends every byte back on the connection
// it came from; it may first take a fixed-size hello (a media engine's leg hello, say) and keep
// it. Its reading can be paused, so that a client's sends back up, with a small receive buffer.
// It stops when destroyed.

#include "support/LoopbackSocket.h"

#include <poll.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tunneltest {

class LoopbackEchoServer {
public:
    explicit LoopbackEchoServer(int helloLength = 0, int receiveBuffer = 0)
        : helloLength_(helloLength),
          listener_(testsupport::bindLoopback(SOCK_STREAM, port_, receiveBuffer))
    {
        if (listener_ >= 0)
            thread_ = std::thread([this] { run(); });
    }
    ~LoopbackEchoServer()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        for (const Peer& peer : peers_)
            ::close(peer.fd);
        if (listener_ >= 0)
            ::close(listener_);
    }
    LoopbackEchoServer(const LoopbackEchoServer&) = delete;
    LoopbackEchoServer& operator=(const LoopbackEchoServer&) = delete;

    bool ok() const { return listener_ >= 0; }
    int port() const { return port_; }
    void pauseReading(bool paused) { paused_ = paused; }
    // Closes every connection now.
    void dropAll() { drop_ = true; }
    // The hellos taken, in the order the connections came.
    std::vector<std::string> hellos() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return hellos_;
    }
    // Bytes echoed so far, over all connections.
    long echoed() const { return echoed_; }

private:
    struct Peer {
        int fd;
        std::string hello;
        std::string pending;
    };

    void run()
    {
        while (!stop_) {
            if (drop_.exchange(false)) {
                for (const Peer& peer : peers_)
                    ::close(peer.fd);
                peers_.clear();
            }
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            for (const Peer& peer : peers_)
                fds.push_back(
                    {peer.fd, static_cast<short>((paused_ ? 0 : POLLIN) | (peer.pending.empty() ? 0 : POLLOUT)), 0});
            if (::poll(fds.data(), fds.size(), 10) <= 0)
                continue;
            const size_t polled = peers_.size();
            if (fds[0].revents & POLLIN)
                accept();
            for (size_t i = polled; i-- > 0;)
                if (fds[i + 1].revents != 0 && !serve(peers_[i], fds[i + 1].revents)) {
                    ::close(peers_[i].fd);
                    peers_.erase(peers_.begin() + static_cast<long>(i));
                }
        }
    }

    void accept()
    {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0)
            return;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        peers_.push_back({fd, {}, {}});
    }

    // False when the connection is over.
    bool serve(Peer& peer, short events)
    {
        if ((events & POLLIN) || (events & (POLLHUP | POLLERR))) {
            char buffer[65536];
            const ssize_t n = ::recv(peer.fd, buffer, sizeof buffer, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN))
                return false;
            if (n > 0)
                take(peer, std::string(buffer, static_cast<size_t>(n)));
        }
        while (!peer.pending.empty()) {
            const ssize_t n = ::send(peer.fd, peer.pending.data(), peer.pending.size(), MSG_NOSIGNAL);
            if (n < 0)
                return errno == EAGAIN;
            echoed_ += n;
            peer.pending.erase(0, static_cast<size_t>(n));
        }
        return true;
    }

    void take(Peer& peer, std::string bytes)
    {
        if (static_cast<int>(peer.hello.size()) < helloLength_) {
            const size_t wanted = static_cast<size_t>(helloLength_) - peer.hello.size();
            peer.hello += bytes.substr(0, wanted);
            bytes.erase(0, wanted);
            if (static_cast<int>(peer.hello.size()) == helloLength_) {
                std::lock_guard<std::mutex> lock(mutex_);
                hellos_.push_back(peer.hello);
            }
        }
        peer.pending += bytes;
    }

    const int helloLength_;
    int port_ = 0;
    const int listener_;
    std::vector<Peer> peers_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> paused_{false};
    std::atomic<bool> drop_{false};
    std::atomic<long> echoed_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> hellos_;
    std::thread thread_;
};

} // namespace tunneltest
