/*
 * Drives a SIP peer over a plain loopback TCP socket, with control over how the bytes are cut on
 * sending. Incoming bytes collect in one buffer, from which whole messages are split off, so reads
 * need not line up with message boundaries. A failed connection leaves the descriptor at -1, which
 * callers can test before sending.
 */
#include "sipstack/peer/RawTcpSipClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <regex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace sippeer {

namespace {

// The Content-Length (or its compact form) of a header block; 0 when it has none.
size_t contentLength(const std::string& headers)
{
    // The name must start a line, otherwise the one-letter form would also match the end of a
    // longer header name.
    static const std::regex field(R"((?:^|\r\n)(?:Content-Length|l)[ \t]*:[ \t]*([0-9]+))", std::regex::icase);
    std::smatch match;
    return std::regex_search(headers, match, field) ? std::stoul(match[1].str()) : 0;
}

} // namespace

RawTcpSipClient::RawTcpSipClient(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return;
    }
    fd_ = fd;
}

RawTcpSipClient::~RawTcpSipClient()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool RawTcpSipClient::sendPieces(const std::vector<std::string>& pieces, std::chrono::milliseconds gap)
{
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0)
            std::this_thread::sleep_for(gap);
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would end the test program. A partial write counts as failure.
        if (::send(fd_, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL) != static_cast<ssize_t>(pieces[i].size()))
            return false;
    }
    return true;
}

std::vector<std::string> RawTcpSipClient::receiveMessages(size_t count, std::chrono::milliseconds timeout)
{
    std::vector<std::string> messages;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (messages.size() < count) {
        // The buffer is tried before the socket, as one read may have brought several messages.
        if (takeMessage(messages))
            continue;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{fd_, POLLIN, 0};
        // The check on the time left must come first: poll() takes a negative time-out as "wait
        // for ever".
        if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        received_.append(buffer, static_cast<size_t>(n));
    }
    return messages;
}

bool RawTcpSipClient::takeMessage(std::vector<std::string>& messages)
{
    const size_t headerEnd = received_.find("\r\n\r\n");
    if (headerEnd == std::string::npos)
        return false;
    // The 4 is the blank line's CRLFCRLF: headers of 200 bytes with Content-Length 10 make a
    // message of 214 bytes.
    const size_t length = headerEnd + 4 + contentLength(received_.substr(0, headerEnd));
    if (received_.size() < length)
        return false;
    messages.push_back(received_.substr(0, length));
    received_.erase(0, length);
    return true;
}

} // namespace sippeer
