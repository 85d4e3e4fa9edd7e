#pragma once

// A media engine's TCP side on a loopback port, driven from the test's own reactor loop: pump()
// accepts the connections of a media leg in the order they arrive, takes each one's 4-byte hello
// and keeps what follows. A connection that is paused is not read, so its client's sends back up
// and the client's transport congests for real; close() ends one as a lost connection. A
// connection whose client ended it is closed in turn, unless closeAtEnd is off: then it stays
// open, marked ended, until the test closes it.

#include "support/LoopbackSocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace tunneltest {

class LoopbackMediaEngine {
public:
    struct Connection {
        int fd = -1;
        std::string hello;
        std::string bytes;
        bool paused = false;
        // The client ended its output.
        bool ended = false;
    };

    // A small receive buffer makes an unread connection congest after a few kilobytes.
    explicit LoopbackMediaEngine(int receiveBuffer = 4096)
    {
        listener_ = testsupport::bindLoopback(SOCK_STREAM, port_, receiveBuffer);
        if (listener_ >= 0) {
            ::listen(listener_, 16);
            ::fcntl(listener_, F_SETFL, O_NONBLOCK);
        }
    }
    ~LoopbackMediaEngine()
    {
        for (Connection& c : connections)
            closeFd(c.fd);
        closeFd(listener_);
    }
    LoopbackMediaEngine(const LoopbackMediaEngine&) = delete;
    LoopbackMediaEngine& operator=(const LoopbackMediaEngine&) = delete;

    int port() const { return port_; }
    // Stops accepting: later connects are refused.
    void stopListening() { closeFd(listener_); }

    // Accepts and reads what is there; never blocks. Answers false, so that it can stand in a
    // runUntil condition on its own.
    bool pump()
    {
        for (int fd; listener_ >= 0 && (fd = ::accept(listener_, nullptr, nullptr)) >= 0;) {
            ::fcntl(fd, F_SETFL, O_NONBLOCK);
            Connection accepted;
            accepted.fd = fd;
            connections.push_back(accepted);
        }
        for (Connection& c : connections)
            readFrom(c);
        return false;
    }

    void close(size_t index) { closeFd(connections.at(index).fd); }
    // Forgets every connection, as a fresh engine on the same port.
    void dropAll()
    {
        for (Connection& c : connections)
            closeFd(c.fd);
        connections.clear();
    }

    // The media bytes each connection carried, after its hello.
    std::vector<std::string> received() const
    {
        std::vector<std::string> out;
        for (const Connection& c : connections)
            out.push_back(c.bytes);
        return out;
    }

    std::vector<Connection> connections;
    bool closeAtEnd = true;

private:
    static void closeFd(int& fd)
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    void readFrom(Connection& c) const
    {
        char buffer[8192];
        while (c.fd >= 0 && !c.paused && !c.ended) {
            const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                c.ended = n == 0;
                if ((n == 0 && closeAtEnd) || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                    closeFd(c.fd);
                return;
            }
            size_t at = 0;
            while (c.hello.size() < 4 && at < static_cast<size_t>(n))
                c.hello += buffer[at++];
            c.bytes.append(buffer + at, static_cast<size_t>(n) - at);
        }
    }

    int listener_ = -1;
    int port_ = 0;
};

} // namespace tunneltest
