/*
 * Answers DNS queries over loopback UDP from a background thread. The constructor binds the socket
 * and starts the thread; serve() then passes each datagram to script_ and sends the result back to
 * its sender. If the bind fails, no thread is started, and the destructor handles both states.
 */
#include "net/peer/ScriptedDnsResponder.h"

#include "support/LoopbackSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace netpeer {

ScriptedDnsResponder::ScriptedDnsResponder(Script script) : script_(std::move(script))
{
    fd_ = testsupport::bindLoopback(SOCK_DGRAM, port_);
    if (fd_ < 0)
        return;
    thread_ = std::thread([this] { serve(); });
}

ScriptedDnsResponder::~ScriptedDnsResponder()
{
    // Between datagrams the thread looks at the flag at least every 20 ms, the poll time-out. It
    // is joined before the descriptor it uses is closed.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (fd_ >= 0)
        ::close(fd_);
}

void ScriptedDnsResponder::serve()
{
    Bytes buffer(4096);
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) != 1)
            continue;
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n <= 0)
            continue;
        ++queries_;
        Bytes answer = script_(Bytes(buffer.begin(), buffer.begin() + n));
        if (!answer.empty())
            ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
}

} // namespace netpeer
