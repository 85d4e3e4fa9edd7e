#pragma once

// The reference of the tunnelled calls: a softphone's plainest way into the test service, with no
// engine. It logs in over the tunnel protocol as the test account and passes SIP unchanged
// between softphones' UDP and the control connection: each datagram from a softphone goes out as
// a SIP_REQUEST frame; the SIP text of each SIP_RESPONSE frame goes to the registered softphone
// when it is a request, and to the address its top Via names when it is a response (so that
// several softphones may call out through one gateway). It registers the softphone's user
// itself, its Contact being the softphone's address. Blocking sockets on a thread of its own; a
// frame that has begun arriving is read to its end.

#include "support/LoopbackSocket.h"
#include "tunnel/base/AuthTestSupport.h"
#include "tunnel/base/NtlmTestMessages.h"
#include "tunnel/base/peer/ServerAccount.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

class ServiceGateway {
public:
    // The softphone of that user listens at phonePort; `contactUser` is the user part of the
    // Contact it registers (empty: none, as a softphone whose Contact names only its address).
    ServiceGateway(int servicePort, const std::string& user, const std::string& contactUser, int phonePort)
        : user_(user),
          phonePort_(phonePort)
    {
        udp_ = testsupport::bindLoopback(SOCK_DGRAM, port_);
        if (!connectTo(servicePort) || !logIn()) {
            error_ = "the gateway of " + user + " could not log in";
            return;
        }
        if (!registered(contactUser)) {
            error_ = "the gateway of " + user + " could not register it";
            return;
        }
        thread_ = std::thread([this] { pass(); });
    }
    ~ServiceGateway()
    {
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
        for (int fd : {udp_, tcp_})
            if (fd >= 0)
                ::close(fd);
    }
    ServiceGateway(const ServiceGateway&) = delete;
    ServiceGateway& operator=(const ServiceGateway&) = delete;

    const std::string& error() const { return error_; }
    // Where the softphone sends.
    int port() const { return port_; }

private:
    static constexpr int SIP_REQUEST = 62;
    static constexpr int SIP_RESPONSE = 63;
    static constexpr const char* CRLF = "\r\n";

    static std::string bigEndian(std::size_t value, int bytes)
    {
        std::string out;
        for (int i = bytes - 1; i >= 0; --i)
            out += static_cast<char>((value >> (8 * i)) & 0xff);
        return out;
    }
    static std::size_t fromBigEndian(const std::string& bytes)
    {
        std::size_t value = 0;
        for (unsigned char c : bytes)
            value = value << 8 | c;
        return value;
    }

    bool connectTo(int port)
    {
        tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        const int on = 1;
        ::setsockopt(tcp_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return tcp_ >= 0 && ::connect(tcp_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    bool sendAll(const std::string& bytes) const
    {
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::send(tcp_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool readExactly(std::size_t count, std::string& out) const
    {
        out.resize(count);
        for (std::size_t done = 0; done < count;) {
            const ssize_t n = ::recv(tcp_, out.data() + done, count - done, 0);
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool sendByteFrame(const std::string& payload) const
    {
        return sendAll("BYTES&&&" + bigEndian(payload.size(), 4) + payload);
    }
    bool readByteFrame(std::string& payload) const
    {
        std::string head;
        return readExactly(12, head) && head.compare(0, 8, "BYTES&&&") == 0 &&
               readExactly(fromBigEndian(head.substr(8)), payload);
    }
    bool readSimpleFrame(std::string& payload) const
    {
        std::string head;
        return readExactly(2, head) && readExactly(fromBigEndian(head), payload);
    }

    static std::vector<std::string> lines(const std::string& text)
    {
        std::vector<std::string> out;
        std::size_t from = 0;
        for (std::size_t at = text.find(CRLF); at != std::string::npos; at = text.find(CRLF, from)) {
            out.push_back(text.substr(from, at - from));
            from = at + 2;
        }
        return out;
    }

    // The login of the server's docstring: hello, challenge, digest response, protocol version.
    bool logIn()
    {
        using namespace tunnelpeer;
        const std::string clientId = "gateway-" + user_;
        std::string challenge;
        if (!sendByteFrame(std::string("VD-im2") + CRLF + clientId + CRLF) || !readByteFrame(challenge))
            return false;
        const std::vector<std::string> c = lines(challenge);
        if (c.size() != 6 || c[0] != "c1")
            return false;
        const std::string cnonce = std::to_string(10000000 + std::random_device{}() % 89999999);
        const std::string nc = "00000001";
        const std::string key = ntlmtest::toHex(authtest::md5Hex(std::string(USER) + ":" + c[1] + ":" + PASSWORD));
        const std::string response = authtest::md5Hex(key + ":" + c[5] + ":" + nc + ":" + cnonce + ":" + c[4] + ":" +
                                                      authtest::md5Hex(std::string(LOGIN_METHOD) + ":" + LOGIN_URL));
        std::string answer;
        std::string version;
        return sendByteFrame(std::string("r1") + CRLF + cnonce + CRLF + c[5] + CRLF + nc + CRLF + response + CRLF +
                             USER + CRLF + LOGIN_URL + CRLF + clientId + CRLF + c[4] + CRLF) &&
               readByteFrame(answer) && answer == "VD-im-99" && sendByteFrame(std::string("pn") + CRLF + "2" + CRLF) &&
               readByteFrame(version) && version == "VD-pn-99";
    }

    bool sendSip(const std::string& text)
    {
        const std::string frame = bigEndian(SIP_REQUEST, 2) + bigEndian(++messageNumber_ & 0xffff, 2) + '\1' + user_ +
                                  ";;" + callIdOf(text) + ";;" + text;
        return sendAll(bigEndian(frame.size(), 2) + frame);
    }
    static std::string callIdOf(const std::string& text)
    {
        const std::size_t at = text.find("\r\nCall-ID: ");
        return at == std::string::npos ? std::string() : text.substr(at + 11, text.find(CRLF, at + 11) - at - 11);
    }
    // The SIP text of a SIP_RESPONSE frame (fields user, empty, text); empty for other frames.
    static std::string sipOf(const std::string& frame)
    {
        if (frame.size() < 5 || fromBigEndian(frame.substr(0, 2)) != SIP_RESPONSE)
            return {};
        const std::size_t first = frame.find(";;", 5);
        const std::size_t second = first == std::string::npos ? first : frame.find(";;", first + 2);
        return second == std::string::npos ? std::string() : frame.substr(second + 2);
    }

    bool registered(const std::string& contactUser)
    {
        const std::string aor = "sip:" + user_ + "@127.0.0.1";
        const std::string contact =
            "sip:" + (contactUser.empty() ? "" : contactUser + "@") + "127.0.0.1:" + std::to_string(phonePort_);
        if (!sendSip("REGISTER sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port_) +
                     ";branch=z9hG4bK-gw-" + user_ + "\r\nFrom: <" + aor + ">;tag=gw\r\nTo: <" + aor +
                     ">\r\nCall-ID: gw-" + user_ + "\r\nCSeq: 1 REGISTER\r\nContact: <" + contact +
                     ">\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n"))
            return false;
        pollfd wait{tcp_, POLLIN, 0};
        std::string frame;
        while (::poll(&wait, 1, 5000) == 1 && readSimpleFrame(frame))
            if (sipOf(frame).rfind("SIP/2.0 200", 0) == 0)
                return true;
        return false;
    }

    // A response goes where its top Via says; a request to the registered softphone.
    int destinationOf(const std::string& text) const
    {
        if (text.rfind("SIP/2.0 ", 0) != 0)
            return phonePort_;
        const std::string via = "\r\nVia: SIP/2.0/UDP 127.0.0.1:";
        const std::size_t at = text.find(via);
        return at == std::string::npos ? phonePort_ : std::atoi(text.c_str() + at + via.size());
    }

    void toPhone(const std::string& text) const
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(destinationOf(text)));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::sendto(udp_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    void pass()
    {
        pollfd wait[2] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
        char datagram[65536];
        std::string frame;
        while (!stopping_) {
            if (::poll(wait, 2, 20) <= 0)
                continue;
            if (wait[0].revents & POLLIN) {
                const ssize_t n = ::recv(udp_, datagram, sizeof datagram, 0);
                if (n > 0)
                    (void)sendSip(std::string(datagram, static_cast<std::size_t>(n)));
            }
            if (wait[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                if (!readSimpleFrame(frame))
                    return;
                if (const std::string text = sipOf(frame); !text.empty())
                    toPhone(text);
            }
        }
    }

    std::string user_;
    int phonePort_;
    int port_ = 0;
    int udp_ = -1;
    int tcp_ = -1;
    unsigned messageNumber_ = 0;
    std::string error_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
};
