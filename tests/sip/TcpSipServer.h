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

    std::unique_ptr<sipstack::SipMessage> receive(Reactor& reactor)
    {
        std::string bytes;
        std::unique_ptr<sipstack::SipMessage> message;
        testsupport::runUntil(reactor, [&] {
            if (connection_ < 0) {
                connection_ = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                return false;
            }
            char buffer[4096];
            const ssize_t length = ::recv(connection_, buffer, sizeof buffer, 0);
            if (length > 0) {
                bytes.append(buffer, static_cast<std::size_t>(length));
                message = sipstack::SipMessage::make(bytes);
            }
            return message != nullptr;
        });
        return message;
    }

private:
    int listener_ = -1;
    int connection_ = -1;
    bool listening_ = false;
};

} // namespace siptest
