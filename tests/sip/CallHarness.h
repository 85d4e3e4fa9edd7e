#pragma once

// A call of one registered user (alice) on a fake proxy (or, for tests of the proxy's own stop,
// an unstarted real one), its sessions and timers from a recording environment; messages and SDP
// bodies from golden text.

#include "sip/CProxyImpl.h"
#include "sip/CallFakes.h"
#include "sip/FakeProxy.h"
#include "sip/ProxyEngine.h"
#include "sip/RegistrationTable.h"
#include "sip/UdpRegistration.h"
#include "sip/call/Call.h"
#include "sipstack/SdpContents.h"
#include "sipstack/SipMessage.h"
#include "support/LineEnds.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>

namespace calltest {

// The fake, or the real proxy on the engine's settings.
template <class Proxy>
std::unique_ptr<Proxy> proxyOn(siptest::ProxyEngine& engine)
{
    if constexpr (std::is_same_v<Proxy, CProxyImpl>)
        return std::make_unique<CProxyImpl>(&engine.config);
    else
        return std::make_unique<Proxy>();
}

inline std::unique_ptr<sipstack::SdpContents> sdpOf(const std::string& text)
{
    std::unique_ptr<sipstack::SdpContents> sdp = sipstack::SdpContents::parse(testsupport::crlf(text));
    EXPECT_NE(sdp, nullptr) << text;
    return sdp;
}

// An INVITE from alice (the local user) to bob, or from bob to alice, with the SDP as its body.
inline std::unique_ptr<sipstack::SipMessage> inviteOf(bool fromAlice, const std::string& sdp = std::string(),
                                                      const std::string& extra = std::string())
{
    const std::string from = fromAlice ? "<sip:alice@example.com>;tag=a1" : "<sip:bob@example.com>;tag=b1";
    const std::string to = fromAlice ? "<sip:bob@example.com>" : "<sip:alice@example.com>";
    const std::string contact = fromAlice ? "<sip:alice@127.0.0.1:5070>" : "<sip:bob@192.0.2.20:5060>";
    const std::string body = sdp.empty() ? std::string() : testsupport::crlf(sdp);
    const std::string text = "INVITE sip:x@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-1\r\n"
                             "From: " +
                             from + "\r\nTo: " + to +
                             "\r\nCall-ID: call-1\r\nCSeq: 3 INVITE\r\n"
                             "Contact: " +
                             contact + "\r\n" + extra + (body.empty() ? "" : "Content-Type: application/sdp\r\n") +
                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::unique_ptr<sipstack::SipMessage> message = sipstack::SipMessage::make(text);
    EXPECT_NE(message, nullptr) << text;
    return message;
}

template <class Proxy>
class BasicCallHarness {
public:
    BasicCallHarness()
    {
        registration = proxy->getRegistrations().create(
            "alice@example.com", sipstack::NameAddr(std::string_view("<sip:alice@127.0.0.1:5070>")), 3600, false,
            false);
        call = std::make_unique<Call>("call-1", registration, proxy.get(), &environment);
    }

    // The call's first INVITE, from alice or from bob.
    void begin(bool fromAlice, const std::string& sdp = std::string())
    {
        invite = inviteOf(fromAlice, sdp);
        call->setLastInviteFromClient(fromAlice);
        call->initSession(*invite, fromAlice);
    }

    siptest::ProxyEngine engine;
    RecordingEnvironment environment;
    std::unique_ptr<Proxy> proxy = proxyOn<Proxy>(engine);
    UdpRegistration* registration = nullptr;
    std::unique_ptr<sipstack::SipMessage> invite;
    std::unique_ptr<Call> call;
};

using CallHarness = BasicCallHarness<siptest::FakeProxy>;

} // namespace calltest
