/*
 * A small TCP peer for SIP tests that listens on loopback and serves one connection. Its sockets
 * do not block: the receive methods poll them from runUntil while the reactor runs, so both ends
 * can share a thread. Check listening() first, and receive before calling send(), because only
 * reading accepts the connection.
 */
#pragma once

#include "sipstack/SipMessage.h"
#include "support/ReactorLoop.h"
#include "util/Reactor.h"

#include <memory>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace siptest {

// A TCP listener on the server's port that reads one SIP message from the first connection.
class TcpSipServer {
public:
    explicit TcpSipServer(int port)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        listening_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(listener_, 4) == 0;
    }
    ~TcpSipServer()
    {
        ::close(connection_);
        ::close(listener_);
    }
    bool listening() const { return listening_; }

    // The first SIP message on the first connection.
    std::unique_ptr<sipstack::SipMessage> receive(Reactor& reactor)
    {
        std::unique_ptr<sipstack::SipMessage> message;
        testsupport::runUntil(reactor, [&] {
            readSome();
            // Tries all bytes gathered so far on every pass, so a message may arrive in pieces.
            // The result stays null if the wait ends first.
            message = sipstack::SipMessage::make(bytes_);
            return message != nullptr;
        });
        bytes_.clear();
        return message;
    }

    // Waits until the bytes read since the last take end with the text; takes them.
    [[nodiscard]] bool receiveUntil(Reactor& reactor, const std::string& end, double seconds = 5.0)
    {
        const bool arrived = testsupport::runUntil(
            reactor,
            [&] {
                readSome();
                // The size check keeps the subtraction from wrapping: with 10 bytes and an end of
                // 4, the comparison starts at 6.
                return bytes_.size() >= end.size() && bytes_.compare(bytes_.size() - end.size(), end.size(), end) == 0;
            },
            seconds);
        bytes_.clear();
        return arrived;
    }

    // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that would end the
    // test program.
    void send(const std::string& text) const { (void)::send(connection_, text.data(), text.size(), MSG_NOSIGNAL); }

private:
    void readSome()
    {
        if (connection_ < 0) {
            connection_ = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            return;
        }
        char buffer[4096];
        const ssize_t length = ::recv(connection_, buffer, sizeof buffer, 0);
        // Zero (closed) and -1 (nothing there yet) both leave the gathered bytes alone.
        if (length > 0) {
            bytes_.append(buffer, static_cast<std::size_t>(length));
        }
    }

    std::string bytes_;
    int listener_ = -1;
    int connection_ = -1;
    bool listening_ = false;
};

} // namespace siptest
