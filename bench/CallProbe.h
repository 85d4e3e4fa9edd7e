#pragma once

// One call at a time on a road beside the load, every few milliseconds: INVITE, then the ACK and
// a BYE along the route the answer set; the set-up time is the INVITE's first send to its 200.
// A call that gets no 200 or no answer to its BYE within a second is left and the next one starts;
// a call without its 200 is a loss in the percentiles.

#include "sipstack/NameAddr.h"
#include "sipstack/SipMessage.h"
#include "support/LoopbackSocket.h"

#include "LatencySamples.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class CallProbe {
public:
    using Clock = std::chrono::steady_clock;

    // Bound at once, so that the road can register the probe's address before it starts.
    CallProbe() : socket_(testsupport::bindLoopback(SOCK_DGRAM, ownPort_)) {}
    ~CallProbe()
    {
        stop();
        ::close(socket_);
    }
    CallProbe(const CallProbe&) = delete;
    CallProbe& operator=(const CallProbe&) = delete;

    int ownPort() const { return ownPort_; }
    static const char* user() { return "probe"; }

    void start(int roadPort)
    {
        roadPort_ = roadPort;
        thread_ = std::thread([this] { loop(); });
    }

    void stop()
    {
        stopping_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    // The calls it made to their end; valid once stopped.
    long completedCalls() const { return completed_; }

    // The set-up time below which the fraction of the calls got their 200, in ms; infinite where
    // it falls among the calls that got none.
    double percentileMs(double fraction) const { return setUps_.percentileMs(fraction); }

private:
    static constexpr auto interval = std::chrono::milliseconds(10);
    static constexpr auto patience = std::chrono::seconds(1);

    void loop()
    {
        int number = 0;
        Clock::time_point next = Clock::now();
        while (!stopping_) {
            std::this_thread::sleep_until(next);
            next += interval;
            call(++number);
            next = std::max(next, Clock::now());
        }
    }

    void call(int number)
    {
        const std::string callId = "probe-" + std::to_string(number);
        const Clock::time_point sent = Clock::now();
        send(invite(callId));
        const std::unique_ptr<sipstack::SipMessage> answer = awaitFinal(callId, "INVITE");
        if (answer == nullptr && stopping_) {
            return; // cut short by the stop, not lost
        }
        if (answer == nullptr || answer->statusCode() != 200) {
            setUps_.lost();
            return;
        }
        setUps_.answered(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        send(inDialog("ACK", 1, callId, *answer));
        send(inDialog("BYE", 2, callId, *answer));
        if (awaitFinal(callId, "BYE") != nullptr) {
            ++completed_;
        }
    }

    // The final answer to the call's request, or none within the patience.
    std::unique_ptr<sipstack::SipMessage> awaitFinal(const std::string& callId, const std::string& method)
    {
        const Clock::time_point giveUp = Clock::now() + patience;
        char buffer[65536];
        while (!stopping_ && Clock::now() < giveUp) {
            pollfd wait{socket_, POLLIN, 0};
            if (::poll(&wait, 1, 10) != 1) {
                continue;
            }
            const ssize_t length = ::recv(socket_, buffer, sizeof buffer, 0);
            auto message = length > 0
                               ? sipstack::SipMessage::make(std::string(buffer, static_cast<std::size_t>(length)))
                               : nullptr;
            if (message != nullptr && message->isResponse() && message->statusCode() >= 200 &&
                message->callId() == callId && message->cseqMethodName() == method) {
                return message;
            }
        }
        return nullptr;
    }

    std::string target() const { return "sip:bob@127.0.0.1:" + std::to_string(roadPort_); }

    std::string self() const { return "127.0.0.1:" + std::to_string(ownPort_); }

    std::string common(const std::string& callId) const
    {
        return "Max-Forwards: 70\r\nFrom: <sip:" + std::string(user()) + "@" + self() +
               ">;tag=probe\r\nCall-ID: " + callId + "\r\nContact: <sip:" + user() + "@" + self() + ">\r\n";
    }

    std::string invite(const std::string& callId) const
    {
        const std::string target = this->target();
        const std::string sdp = "v=0\r\no=probe 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                "m=audio 9 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
        return "INVITE " + target + " SIP/2.0\r\nVia: SIP/2.0/UDP " + self() + ";branch=z9hG4bK-" + callId + "\r\n" +
               common(callId) + "To: <" + target +
               ">\r\nCSeq: 1 INVITE\r\n"
               "Content-Type: application/sdp\r\nContent-Length: " +
               std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    }

    // A request of the dialog the 200 made: to its Contact, along its Record-Route reversed.
    std::string inDialog(const std::string& method, int sequence, const std::string& callId,
                         const sipstack::SipMessage& answer) const
    {
        const std::vector<sipstack::NameAddr> contacts = answer.contacts();
        const std::string contact = contacts.empty() ? target() : contacts[0].uri().toString();
        std::string routes;
        const std::vector<sipstack::NameAddr> recordRoutes = answer.recordRoutes();
        for (auto route = recordRoutes.rbegin(); route != recordRoutes.rend(); ++route) {
            routes += "Route: " + route->toString() + "\r\n";
        }
        return method + " " + contact + " SIP/2.0\r\nVia: SIP/2.0/UDP " + self() + ";branch=z9hG4bK-" + callId + "-" +
               method + "\r\n" + common(callId) + "To: " + answer.to().toString() + "\r\n" + routes +
               "CSeq: " + std::to_string(sequence) + " " + method + "\r\nContent-Length: 0\r\n\r\n";
    }

    // Everything goes to the road's first hop: the relay, or the server on the direct road.
    void send(const std::string& text) const
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(roadPort_));
        ::sendto(socket_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    int ownPort_ = 0;
    int socket_;
    int roadPort_ = 0;
    LatencySamples setUps_;
    long completed_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
};
