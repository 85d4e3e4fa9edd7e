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

#include "PlainClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

class ServiceGateway {
public:
    // The softphone of that user listens at phonePort; `contactUser` is the user part of the
    // Contact it registers (empty: none, as a softphone whose Contact names only its address).
    ServiceGateway(int servicePort, const std::string& user, const std::string& contactUser, int phonePort)
        : user_(user),
          phonePort_(phonePort)
    {
        udp_ = testsupport::bindLoopback(SOCK_DGRAM, port_);
        if (!control_.connectTo(servicePort) ||
            !plainclient::logIn(control_, "gateway-" + user_,
                                std::to_string(10000000 + std::random_device{}() % 89999999))) {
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
        if (udp_ >= 0)
            ::close(udp_);
    }
    ServiceGateway(const ServiceGateway&) = delete;
    ServiceGateway& operator=(const ServiceGateway&) = delete;

    const std::string& error() const { return error_; }
    // Where the softphone sends.
    int port() const { return port_; }

private:
    static constexpr int SIP_REQUEST = 62;
    static constexpr int SIP_RESPONSE = 63;

    bool sendSip(const std::string& text)
    {
        const std::string frame = PlainClient::bigEndian(SIP_REQUEST, 2) +
                                  PlainClient::bigEndian(++messageNumber_ & 0xffff, 2) + '\1' + user_ + ";;" +
                                  callIdOf(text) + ";;" + text;
        return control_.sendSimpleFrame(frame);
    }
    static std::string callIdOf(const std::string& text)
    {
        const std::size_t at = text.find("\r\nCall-ID: ");
        return at == std::string::npos ? std::string()
                                       : text.substr(at + 11, text.find(plainclient::CRLF, at + 11) - at - 11);
    }
    // The SIP text of a SIP_RESPONSE frame (fields user, empty, text); empty for other frames.
    static std::string sipOf(const std::string& frame)
    {
        if (frame.size() < 5 || PlainClient::fromBigEndian(frame.substr(0, 2)) != SIP_RESPONSE)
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
        pollfd wait{control_.fd(), POLLIN, 0};
        std::string frame;
        while (::poll(&wait, 1, 5000) == 1 && control_.readSimpleFrame(frame))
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
        pollfd wait[2] = {{udp_, POLLIN, 0}, {control_.fd(), POLLIN, 0}};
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
                if (!control_.readSimpleFrame(frame))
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
    PlainClient control_;
    unsigned messageNumber_ = 0;
    std::string error_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
};
