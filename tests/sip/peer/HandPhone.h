/*
 * Lets a test send SIP text from a loopback UDP socket and wait for the parsed reply. The
 * constructor binds the socket and learns its port, which the test can write into its messages;
 * sending and receiving then share that one socket.
 */
#pragma once

#include "sipstack/SipMessage.h"
#include "support/LoopbackSocket.h"

#include <chrono>
#include <memory>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace sippeer {

// A softphone played by hand on a UDP socket of its own on 127.0.0.1, behind an engine.
class HandPhone {
public:
    HandPhone() { fd_ = testsupport::bindLoopback(SOCK_DGRAM, port_); }
    ~HandPhone() { ::close(fd_); }
    // The destructor closes the descriptor, so a copy would close it a second time.
    HandPhone(const HandPhone&) = delete;
    HandPhone& operator=(const HandPhone&) = delete;

    int port() const { return port_; }
    void sendTo(int port, const std::string& text) const { testsupport::sendToLoopback(fd_, text, port); }
    // The next message that is not a 100 Trying; null when none came in time.
    std::unique_ptr<sipstack::SipMessage> receive(double seconds = 15.0) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
            pollfd wait{fd_, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
            // The remaining time is cut to whole milliseconds, so 0.4 ms would become 0 and poll
            // would not wait; the added one prevents that.
            if (::poll(&wait, 1, static_cast<int>(left) + 1) <= 0)
                return nullptr;
            std::string buffer(65536, '\0');
            const ssize_t size = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (size <= 0)
                continue;
            buffer.resize(static_cast<std::size_t>(size));
            std::unique_ptr<sipstack::SipMessage> message = sipstack::SipMessage::make(buffer);
            // A datagram that does not parse is skipped like a 100, without extending the
            // deadline.
            if (message != nullptr && message->statusCode() != 100)
                return message;
        }
        return nullptr;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

} // namespace sippeer
