#pragma once

// Plain TCP clients of an engine's SIP port, from any address of the loopback net, writing SIP
// by hand: strangers that hold connections, and a softphone registering on one.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace siptcpclients {

// A TCP connection to the engine's SIP port from an address of the loopback net; -1 when none.
inline int connectFrom(std::uint32_t host, int enginePort)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(host);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(enginePort));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

inline int localPort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

inline int occurrences(const std::string& text, const std::string& part)
{
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// Connections a stranger holds and keeps alive with the double CRLF.
class HeldConnections {
public:
    HeldConnections() = default;
    ~HeldConnections()
    {
        for (const int fd : fds_)
            ::close(fd);
    }
    HeldConnections(const HeldConnections&) = delete;
    HeldConnections& operator=(const HeldConnections&) = delete;

    // False when a connect failed.
    bool open(std::uint32_t host, int count, int enginePort)
    {
        for (int i = 0; i < count; ++i) {
            const int fd = connectFrom(host, enginePort);
            if (fd < 0)
                return false;
            fds_.push_back(fd);
        }
        return true;
    }
    void keepAlive() const
    {
        for (const int fd : fds_)
            (void)::send(fd, "\r\n\r\n", 4, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    const std::vector<int>& fds() const { return fds_; }

private:
    std::vector<int> fds_;
};

// A REGISTER of user@127.0.0.1 whose Via and Contact name the connection; callId tells attempts
// on different connections apart.
inline std::string registerRequest(int fd, const std::string& user, const std::string& callId, int cseq = 1)
{
    const std::string aor = "sip:" + user + "@127.0.0.1";
    const std::string sentBy = "127.0.0.1:" + std::to_string(localPort(fd));
    return "REGISTER sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP " + sentBy + ";branch=z9hG4bK-" + callId + "-" +
           std::to_string(cseq) + ";rport\r\nMax-Forwards: 70\r\nFrom: <" + aor + ">;tag=" + user + "\r\nTo: <" + aor +
           ">\r\nCall-ID: " + callId + "\r\nCSeq: " + std::to_string(cseq) + " REGISTER\r\nContact: <sip:" + user +
           "@" + sentBy + ";transport=tcp>\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n";
}

// Whether the engine has ended the connection or given it a final answer; what it sent is read
// and dropped.
inline bool answeredOrEndedByEngine(int fd)
{
    char buffer[4096];
    for (;;) {
        const ssize_t size = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (size <= 0)
            return size == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        const std::string_view read(buffer, static_cast<std::size_t>(size));
        for (std::size_t at = read.find("SIP/2.0 "); at != std::string_view::npos; at = read.find("SIP/2.0 ", at + 1)) {
            if (at + 9 <= read.size() && read[at + 8] >= '2' && read[at + 8] <= '6')
                return true;
        }
    }
}

inline bool sendText(int fd, const std::string& text)
{
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// The status of the next final answer on the connection; 0 when none came in time or the
// connection ended first. *ended (when given) tells whether the engine then ended the connection
// within the time left.
inline int finalStatus(int fd, int timeoutMs, bool* ended = nullptr)
{
    std::string received;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
        pollfd wait{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        if (::poll(&wait, 1, static_cast<int>(left) + 1) <= 0)
            return status;
        char buffer[4096];
        const ssize_t size = ::recv(fd, buffer, sizeof buffer, 0);
        if (size <= 0) {
            if (ended != nullptr)
                *ended = size == 0;
            return status;
        }
        received.append(buffer, static_cast<std::size_t>(size));
        // Answers before the final one are provisional.
        for (std::size_t at = received.find("SIP/2.0 "); status == 0 && at != std::string::npos;
             at = received.find("SIP/2.0 ", at + 1)) {
            if (at + 11 <= received.size() && received[at + 8] != '1')
                status = std::stoi(received.substr(at + 8, 3));
        }
        if (status != 0 && ended == nullptr)
            return status;
    }
    return status;
}

// The final status of a REGISTER sent once on the connection; 0 when none came in time or the
// connection closed first.
inline int registerOverTcp(int fd, const std::string& user, int timeoutMs)
{
    if (!sendText(fd, registerRequest(fd, user, "reg-" + user)))
        return 0;
    return finalStatus(fd, timeoutMs);
}

} // namespace siptcpclients
