#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sippeer {

// A UDP socket on 127.0.0.1 that never answers: it keeps what arrives, with the time, on a
// thread of its own, so that a sender's retransmissions can be timed.
class SilentUdpPeer {
public:
    struct Datagram {
        std::string bytes;
        std::chrono::steady_clock::time_point at;
    };

    SilentUdpPeer();
    ~SilentUdpPeer();
    SilentUdpPeer(const SilentUdpPeer&) = delete;
    SilentUdpPeer& operator=(const SilentUdpPeer&) = delete;

    // -1 when it could not bind.
    int port() const { return port_; }
    std::vector<Datagram> received() const;
    // When each request of the method came, in milliseconds after the first of them.
    std::vector<long> arrivals(const std::string& method) const;

private:
    void receive();

    int fd_ = -1;
    int port_ = -1;
    mutable std::mutex mutex_;
    std::vector<Datagram> received_;
    std::atomic<bool> stopping_{false};
    std::thread receiver_;
};

} // namespace sippeer
