#pragma once

#include "sipstack/SipMessage.h"
#include "util/Reactor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

namespace siptest {

// A softphone or SIP server played by hand over UDP on a loopback address: it sends SIP text and
// reads what reaches it while the engine's reactor turns (the proxy's poll runs there).
class UdpSipPeer {
public:
    // Port 0: any free one.
    explicit UdpSipPeer(const std::string& address = "127.0.0.1", int port = 0) : address_(address)
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local = socketAddress(address, port);
        socklen_t length = sizeof local;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
            port_ = ntohs(local.sin_port);
        }
    }
    ~UdpSipPeer() { ::close(fd_); }
    UdpSipPeer(const UdpSipPeer&) = delete;
    UdpSipPeer& operator=(const UdpSipPeer&) = delete;

    int port() const { return port_; }
    const std::string& address() const { return address_; }
    std::string hostPort() const { return address_ + ":" + std::to_string(port_); }

    void sendTo(int port, const std::string& text, const std::string& host = "127.0.0.1") const
    {
        const sockaddr_in to = socketAddress(host, port);
        (void)::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    // The next datagram read as SIP, turning the reactor meanwhile; null when none came in time.
    std::unique_ptr<sipstack::SipMessage> receive(Reactor& reactor, double seconds = 5.0)
    {
        const std::string bytes = receiveRaw(reactor, seconds);
        return bytes.empty() ? nullptr : sipstack::SipMessage::make(bytes);
    }

    // The next datagram as it came (keep-alives are no SIP); empty when none came in time.
    std::string receiveRaw(Reactor& reactor, double seconds = 5.0)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, 0) == 1) {
                char buffer[65536];
                const ssize_t length = ::recv(fd_, buffer, sizeof buffer, 0);
                if (length > 0) {
                    return std::string(buffer, static_cast<std::size_t>(length));
                }
            }
            TimeValue slice(0, 5000);
            reactor.handle_events(&slice);
        }
        return std::string();
    }

    // The next message that is not a 100 Trying, counting the 100s on the way.
    std::unique_ptr<sipstack::SipMessage> receiveSkippingTrying(Reactor& reactor, int& tryings, double seconds = 5.0)
    {
        for (;;) {
            std::unique_ptr<sipstack::SipMessage> message = receive(reactor, seconds);
            if (message == nullptr || message->isRequest() || message->statusCode() != 100) {
                return message;
            }
            ++tryings;
        }
    }

private:
    static sockaddr_in socketAddress(const std::string& host, int port)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
        return address;
    }

    std::string address_;
    int fd_ = -1;
    int port_ = 0;
};

} // namespace siptest
