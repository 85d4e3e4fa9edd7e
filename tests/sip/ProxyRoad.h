#pragma once

#include "sip/CProxyImpl.h"
#include "sip/FakeControlTunnel.h"
#include "sip/ProxyEngine.h"
#include "sip/UdpSipPeer.h"
#include "sipstack/Helper.h"
#include "sipstack/SipMessage.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace siptest {

// A started proxy between a softphone and the service's SIP server, both played by hand over
// UDP on loopback; the server's SIP address is the server peer's. Its port's TCP twin was free a
// moment ago, so that what the proxy sends the server over TCP meets no stranger's listener.
class ProxyRoad {
public:
    explicit ProxyRoad(const std::string& phoneAddress = "127.0.0.1")
        : server("127.0.0.1", ProxyEngine::freePort()),
          phone(phoneAddress)
    {
        (void)engine.config.setProxyServersSipAddress("127.0.0.1:" + std::to_string(server.port()));
        proxy = std::make_unique<CProxyImpl>(&engine.config);
    }
    ~ProxyRoad()
    {
        if (proxy->isRunning()) {
            proxy->stop();
        }
    }

    void start() { proxy->start(); }

    // A request as a softphone writes it; extra lines end in CRLF.
    std::string request(const std::string& method, const std::string& extra = std::string(),
                        const std::string& branch = "z9hG4bK-phone-1", const std::string& callId = "call-1",
                        const std::string& requestUri = "sip:bob@example.com", const std::string& body = {}) const
    {
        return method + " " + requestUri + " SIP/2.0\r\n" + "Via: SIP/2.0/UDP " + phone.hostPort() +
               ";branch=" + branch + ";rport\r\nFrom: <sip:alice@example.com>;tag=a1\r\n" +
               "To: <sip:bob@example.com>\r\nCall-ID: " + callId + "\r\nCSeq: 1 " + method + "\r\n" +
               "Contact: <sip:alice@" + phone.hostPort() + ">\r\n" + extra +
               (body.empty() ? "" : "Content-Type: text/plain\r\n") + "Content-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    }

    void phoneSends(const std::string& text) { phone.sendTo(proxy->getSipPort(), text); }

    // The server answers a request it got, every Via kept.
    void serverAnswers(const sipstack::SipMessage& request, int code)
    {
        server.sendTo(proxy->getSipPort(), sipstack::Helper::makeResponse(request, code)->encode());
    }

    std::unique_ptr<sipstack::SipMessage> atPhone(double seconds = 5.0)
    {
        return phone.receive(engine.reactor, seconds);
    }
    // The phone's answers as "code method", 100 Trying skipped, sorted, until the count is reached
    // or none comes.
    std::vector<std::string> answersAtPhone(std::size_t count)
    {
        std::vector<std::string> answers;
        int tryings = 0;
        while (answers.size() < count) {
            const std::unique_ptr<sipstack::SipMessage> answer = phone.receiveSkippingTrying(engine.reactor, tryings);
            if (answer == nullptr) {
                break;
            }
            answers.push_back(std::to_string(answer->statusCode()) + " " + answer->cseqMethodName());
        }
        std::sort(answers.begin(), answers.end());
        return answers;
    }
    std::unique_ptr<sipstack::SipMessage> atServer(double seconds = 5.0)
    {
        return server.receive(engine.reactor, seconds);
    }

    ProxyEngine engine;
    UdpSipPeer server;
    UdpSipPeer phone;
    std::unique_ptr<CProxyImpl> proxy;
};

} // namespace siptest
