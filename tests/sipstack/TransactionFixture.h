#pragma once

// A transaction layer on a hand-moved clock, with a sender that records every message put on
// the wire and a transaction user that records every message passed up.

#include "sipstack/Helper.h"
#include "sipstack/MethodTypes.h"
#include "sipstack/SipMessage.h"
#include "sipstack/TransactionLayer.h"
#include "sipstack/TransactionLayerUser.h"
#include "sipstack/TransactionSender.h"
#include "support/LineEnds.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace transactiontest {

using namespace std::chrono_literals;
using sipstack::SipMessage;
using sipstack::TransactionDestination;
using sipstack::TransportType;

struct Sent {
    SipMessage message;
    TransactionDestination destination;
    std::chrono::milliseconds at;
    // What the transport is told with the bytes: a 2xx to a REGISTER, INVITE or SUBSCRIBE over
    // TCP keeps its connection by it.
    int statusCode;
    sipstack::MethodTypes method;
};

struct Passed {
    std::unique_ptr<SipMessage> message;
    bool absorbedAck;
};

class TransactionFixture : public ::testing::Test,
                           public sipstack::TransactionSender,
                           public sipstack::TransactionLayerUser {
protected:
    static constexpr const char* peerHost = "127.0.0.1";
    static constexpr int peerPort = 5070;

    // As the transport takes it, which reads the status and method off the message.
    bool send(const SipMessage& message, const TransactionDestination& destination) override
    {
        sent.push_back(
            {message, destination, elapsed(), message.isResponse() ? message.statusCode() : 0, message.method()});
        return sendWorks;
    }

    bool sendEncoded(const sipstack::TransportOutgoing& outgoing, const TransactionDestination& destination) override
    {
        std::unique_ptr<SipMessage> message = SipMessage::make(outgoing.bytes);
        EXPECT_TRUE(message) << outgoing.bytes;
        if (!message) {
            return false;
        }
        sent.push_back({*message, destination, elapsed(), outgoing.statusCode, outgoing.method});
        return sendWorks;
    }

    void onMessage(std::unique_ptr<SipMessage> message, bool absorbedAck) override
    {
        passed.push_back({std::move(message), absorbedAck});
    }

    std::chrono::milliseconds elapsed() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
    }

    // Moves the clock a millisecond at a time, the layer ticking at each.
    void advance(std::chrono::milliseconds by)
    {
        for (auto step = 0ms; step < by; ++step) {
            now += 1ms;
            layer.process();
        }
    }

    static std::string requestText(const std::string& method, const std::string& branch,
                                   const std::string& transport = "UDP", const std::string& body = {})
    {
        std::string text = "INVITE sip:bob@127.0.0.1:5080 SIP/2.0\n"
                           "Via: SIP/2.0/" +
                           transport + " 127.0.0.1:5070;branch=" + branch +
                           "\n"
                           "Max-Forwards: 70\n"
                           "From: <sip:alice@127.0.0.1>;tag=a1\n"
                           "To: <sip:bob@127.0.0.1>\n"
                           "Call-ID: call-1@127.0.0.1\n"
                           "CSeq: 7 " +
                           method + "\n";
        text.replace(0, 6, method);
        if (!body.empty()) {
            text += "Content-Type: application/sdp\n";
        }
        text += "Content-Length: " + std::to_string(body.size()) + "\n\n";
        return testsupport::crlf(text) + body;
    }

    static std::unique_ptr<SipMessage> request(const std::string& method, const std::string& branch = "z9hG4bK-1",
                                               const std::string& transport = "UDP", const std::string& body = {})
    {
        std::unique_ptr<SipMessage> made = SipMessage::make(requestText(method, branch, transport, body));
        EXPECT_TRUE(made) << method;
        return made;
    }

    static std::unique_ptr<SipMessage> response(const SipMessage& request, int code)
    {
        std::unique_ptr<SipMessage> made = sipstack::Helper::makeResponse(request, code);
        // The same To tag on every copy, as a peer's retransmission has.
        if (code > 100) {
            sipstack::NameAddr to = made->to();
            to.setParam("tag", "b1");
            made->setTo(to);
        }
        return SipMessage::make(made->encode());
    }

    // The message, with an empty body, given the headers oSIP's transactions do not read (a Route, a
    // Contact, one of no known name) and the body.
    static std::unique_ptr<SipMessage> withUnreadParts(std::string text, const std::string& body)
    {
        const std::string emptyEnd = "Content-Length: 0\r\n\r\n";
        const std::size_t end = text.find(emptyEnd);
        EXPECT_NE(end, std::string::npos) << text;
        if (end != std::string::npos) {
            text.replace(end, emptyEnd.size(),
                         "Route: <sip:relay@127.0.0.1:5090;lr>\r\nContact: <sip:peer@127.0.0.1:5070>\r\n"
                         "X-Unknown: kept as sent\r\nContent-Type: text/plain\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body);
        }
        std::unique_ptr<SipMessage> made = SipMessage::make(text);
        EXPECT_TRUE(made) << text;
        return made;
    }

    static TransactionDestination peer(TransportType transport = TransportType::UDP)
    {
        return {peerHost, peerPort, transport};
    }

    std::vector<Sent> sentWith(int code) const
    {
        std::vector<Sent> found;
        for (const Sent& one : sent) {
            if (one.message.statusCode() == code) {
                found.push_back(one);
            }
        }
        return found;
    }

    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::time_point() + 1h;
    std::chrono::steady_clock::time_point now = start;
    bool sendWorks = true;
    std::vector<Sent> sent;
    std::vector<Passed> passed;
    sipstack::TransactionLayer layer{*this, *this, [this] { return now; }};
};

} // namespace transactiontest
