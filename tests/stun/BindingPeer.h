#pragma once

// A STUN server played by the test: a UDP socket on 127.0.0.1 served by its own thread, which
// reads Binding Requests byte by byte and answers each as the test's script says. Written from
// the wire format with the hand-built bytes of StunBytes.h, not with the codec under test.

#include "StunBytes.h"
#include "support/LoopbackSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace stuntest {

struct BindingRequest {
    std::chrono::steady_clock::time_point arrived;
    std::string id; // the 16 bytes of the transaction id
    std::uint32_t changeFlags = 0;
    std::string userName;
    std::uint32_t sourceIp = 0; // host order
    std::uint16_t sourcePort = 0;
};

// A Binding Response with this id and mapped address.
inline std::string bindingResponse(const std::string& id, std::uint32_t ip, std::uint16_t port)
{
    return message(ourstun::BindResponseMsg, attr(ourstun::MAPPED_ADDRESS, addressValue(port, ip)), id);
}

class BindingPeer {
public:
    // The bytes to send back, or nothing to stay silent.
    using Script = std::function<std::optional<std::string>(const BindingRequest&)>;

    // Answers every request with the address it came from: no NAT in between.
    static std::optional<std::string> openInternet(const BindingRequest& r)
    {
        return bindingResponse(r.id, r.sourceIp, r.sourcePort);
    }
    static std::optional<std::string> silent(const BindingRequest&) { return std::nullopt; }

    explicit BindingPeer(Script script) : script_(std::move(script))
    {
        fd_ = testsupport::bindLoopback(SOCK_DGRAM, port_);
        if (fd_ >= 0)
            thread_ = std::thread([this] { serve(); });
    }
    ~BindingPeer()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            ::close(fd_);
    }
    BindingPeer(const BindingPeer&) = delete;
    BindingPeer& operator=(const BindingPeer&) = delete;

    int port() const { return port_; }
    std::string entry() const { return "127.0.0.1:" + std::to_string(port_); }
    std::vector<BindingRequest> requests() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    std::size_t requestCount() const { return requests().size(); }
    // Retransmissions of one request count once: an answer may race a retransmission on a busy machine.
    std::size_t transactionCount() const
    {
        std::set<std::string> ids;
        for (const BindingRequest& r : requests())
            ids.insert(r.id);
        return ids.size();
    }

private:
    static std::optional<BindingRequest> parse(const std::string& bytes)
    {
        if (bytes.size() < 20 || read16(bytes, 0) != ourstun::BindRequestMsg)
            return std::nullopt;
        BindingRequest request;
        request.id = bytes.substr(4, 16);
        const std::size_t end = std::min<std::size_t>(bytes.size(), 20 + read16(bytes, 2));
        for (std::size_t at = 20; at + 4 <= end;) {
            const std::uint16_t type = read16(bytes, at);
            const std::size_t length = read16(bytes, at + 2);
            if (at + 4 + length > end)
                break;
            if (type == ourstun::CHANGE_REQUEST && length == 4)
                request.changeFlags = read32(bytes, at + 4);
            if (type == ourstun::USERNAME)
                request.userName = bytes.substr(at + 4, length);
            at += 4 + (length + 3) / 4 * 4;
        }
        return request;
    }

    void serve()
    {
        char buffer[2048];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 10) != 1)
                continue;
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n =
                ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n <= 0)
                continue;
            std::optional<BindingRequest> request = parse(std::string(buffer, static_cast<std::size_t>(n)));
            if (!request)
                continue;
            request->arrived = std::chrono::steady_clock::now();
            request->sourceIp = ntohl(from.sin_addr.s_addr);
            request->sourcePort = ntohs(from.sin_port);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(*request);
            }
            if (std::optional<std::string> answer = script_(*request))
                ::sendto(fd_, answer->data(), answer->size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
        }
    }

    Script script_;
    int fd_ = -1;
    int port_ = -1;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<BindingRequest> requests_;
    std::thread thread_;
};

} // namespace stuntest
