/*
 * Binds a loopback socket and collects its datagrams on a receiver thread. That thread appends to
 * a list under a mutex, and readers work on a copy of it, so they can run while datagrams still
 * arrive. Destruction joins the thread before closing the socket it polls.
 */
#include "sipstack/peer/SilentUdpPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sippeer {

namespace {

// How often the receiver looks whether it is to stop.
const int STOP_CHECK_MS = 20;

} // namespace

SilentUdpPeer::SilentUdpPeer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is left 0, so the kernel picks a free one and getsockname reads it back. On failure
    // port_ stays -1 and no thread starts.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    port_ = ntohs(address.sin_port);
    receiver_ = std::thread([this] { receive(); });
}

SilentUdpPeer::~SilentUdpPeer()
{
    stopping_ = true;
    if (receiver_.joinable())
        receiver_.join();
    if (fd_ >= 0)
        ::close(fd_);
}

std::vector<SilentUdpPeer::Datagram> SilentUdpPeer::received() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::vector<long> SilentUdpPeer::arrivals(const std::string& method) const
{
    std::vector<long> times;
    std::chrono::steady_clock::time_point first{};
    for (const Datagram& datagram : received()) {
        // The space keeps a method from matching a longer one with the same beginning.
        if (datagram.bytes.rfind(method + " ", 0) != 0)
            continue;
        if (times.empty())
            first = datagram.at;
        times.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(datagram.at - first).count());
    }
    return times;
}

void SilentUdpPeer::receive()
{
    char buffer[65536];
    while (!stopping_) {
        pollfd readable{fd_, POLLIN, 0};
        // A timeout returns 0, which leads back to the check of stopping_.
        if (::poll(&readable, 1, STOP_CHECK_MS) <= 0)
            continue;
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0)
            continue;
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back({std::string(buffer, static_cast<size_t>(n)), std::chrono::steady_clock::now()});
    }
}

} // namespace sippeer
