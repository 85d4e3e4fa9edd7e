#pragma once

// A tunnelled call on a fake proxy (or an unstarted real one, as CallHarness): alice is registered through a fake control tunnel whose
// tunnel-side registration writes down the connect and disconnect requests; the call's sessions
// and same-LAN probes come from a recording environment, and its state records what it hears.

#include "sip/CallHarness.h"
#include "sip/FakeControlTunnel.h"
#include "sip/TunnelRegistration.h"
#include "sip/call/TunneledCall.h"
#include "sip/call/TunneledCallEnvironment.h"
#include "tunnel/ConnectUsersHandler.h"
#include "tunnel/DisconnectUsersHandler.h"
#include "tunnel/SameLanCallback.h"

#include <memory>
#include <string>
#include <vector>

namespace calltest {

// Writes down each connect and disconnect request as "user callId [...]" and keeps what it needs
// to answer later: the connect handler's handle (blank once the caller withdrew) and the
// disconnect handler.
class ConnectingRegistration : public siptest::FakeRegistration {
public:
    using FakeRegistration::FakeRegistration;

    bool connectUsers(ConnectUsersHandler* handler, std::string remoteUser, std::string callId) override
    {
        connects.push_back(remoteUser + " " + callId);
        connectHandle = handler->handle();
        return true;
    }
    bool disconnectUsers(DisconnectUsersHandler* handler, std::string remoteUser, std::string callId,
                         bool mediaOnSameLan, CallEndReason* reason) override
    {
        disconnects.push_back(remoteUser + " " + callId + (mediaOnSameLan ? " direct " : " relayed ") +
                              (reason != nullptr ? reason->name : std::string("null")));
        disconnectHandler = handler;
        return true;
    }
    // The pending connect handler; null once it was withdrawn or destroyed.
    ConnectUsersHandler* connectHandler() const
    {
        return connectHandle != nullptr ? dynamic_cast<ConnectUsersHandler*>(*connectHandle) : nullptr;
    }

    std::vector<std::string> connects;
    std::vector<std::string> disconnects;
    ResponseHandler::Handle connectHandle;
    DisconnectUsersHandler* disconnectHandler = nullptr;
};

class ConnectingTunnel : public siptest::FakeControlTunnel {
public:
    using FakeControlTunnel::FakeControlTunnel;

    Registration* createRegistration(std::string user) override
    {
        registrations.push_back(std::make_unique<ConnectingRegistration>(std::move(user)));
        return registrations.back().get();
    }
};

// A plain call's recording environment plus the tunnel-aware factories ("Tunneled name",
// "TunneledIce name", "Direct name", "Appsharing name", the rate of the last one in lastKbps) and
// a probe that answers at once when told, else waits for the test.
class TunnelRecordingEnvironment : public RecordingEnvironment, public TunneledCallEnvironment {
public:
    bool isUdpSupported() const override { return udp; }
    MediaSession* createTunneled(Registration*, const std::string& name, MediaSessionOwner*, const std::string&,
                                 unsigned kbps, bool multi) override
    {
        lastKbps = kbps;
        return made("Tunneled", name, 1, multi);
    }
    MediaSession* createTunneledIce(Registration*, const std::string& name, CompoundMediaSessionOwner*,
                                    const std::string&, unsigned kbps, bool multi) override
    {
        lastKbps = kbps;
        return made("TunneledIce", name, 6, multi);
    }
    MediaSession* createDirect(Registration*, const std::string& name, MediaSessionOwner*, const std::string&) override
    {
        return made("Direct", name, 3, false);
    }
    MediaSession* createAppsharing(Registration*, MediaSessionOwner*, const std::string& name) override
    {
        return made("Appsharing", name, 3, false);
    }
    void probeSameLan(SameLanCallback* callback, const std::string& remoteUser, const std::string& address,
                      int port) override
    {
        probes.push_back(remoteUser + " " + address + ":" + std::to_string(port));
        pendingProbe = callback;
        if (answerProbesAtOnce) {
            std::exchange(pendingProbe, nullptr)->isNotOnSameLan();
        }
    }
    void cancelProbe(SameLanCallback* callback) override
    {
        if (callback == pendingProbe) {
            pendingProbe = nullptr;
            ++probesCancelled;
        }
    }

    bool udp = true;
    bool answerProbesAtOnce = false;
    unsigned lastKbps = 0;
    std::vector<std::string> probes;
    SameLanCallback* pendingProbe = nullptr;
    int probesCancelled = 0;

private:
    MediaSession* made(const std::string& kind, const std::string& name, int method, bool multi)
    {
        created.push_back(kind + " " + name + (multi ? " multi" : ""));
        SessionLook look = lookOf(kind, name);
        look.transportMethod = method;
        look.methodName = kind;
        return new FakeSession(name, MediaSession::rtpAvpTransport, look, log);
    }
};

// A recording state that also writes down the tunnel's answers and, when told, probes the LAN
// as soon as the users are connected.
class TunnelRecordingState : public RecordingState {
public:
    CallState* usersConnected(CallStateOwner* owner, std::string address, int port) override
    {
        heard.push_back("usersConnected " + address + ":" + std::to_string(port));
        if (probeOnConnect) {
            owner->probeSameLan(address, port);
        }
        return this;
    }
    CallState* userConnectFailed(CallStateOwner*, std::string& error) override
    {
        heard.push_back("userConnectFailed " + error);
        return this;
    }
    CallState* isOnSameLan(CallStateOwner*, bool usingDirectMedia) override
    {
        heard.push_back(std::string("isOnSameLan ") + (usingDirectMedia ? "direct" : "relayed"));
        return this;
    }

    bool probeOnConnect = false;
};

template <class Proxy>
class BasicTunneledCallHarness {
public:
    explicit BasicTunneledCallHarness(const std::string& aliceHost = "192.0.2.5")
    {
        proxy->getRegistrations().setControlTunnel(&tunnel);
        registration = dynamic_cast<TunnelRegistration*>(proxy->getRegistrations().create(
            "alice@example.com", sipstack::NameAddr("<sip:alice@" + aliceHost + ":5070>"), 3600, true, false));
        call = std::make_unique<TunneledCall>("call-1", registration, proxy.get(), &environment, &environment);
        call->setState(&state);
    }
    ~BasicTunneledCallHarness() { call.reset(); }

    // The call's first INVITE, from alice or from bob.
    void begin(bool fromAlice, const std::string& sdp = std::string())
    {
        invite = inviteOf(fromAlice, sdp);
        call->setLastInviteFromClient(fromAlice);
        call->initSession(*invite, fromAlice);
    }
    // dave, in the registration table, but his tunnel-side registration was closed: whatever is
    // asked through it fails on a later pass.
    TunnelRegistration* closedRegistration()
    {
        auto* closed = new TunnelRegistration("dave@example.com",
                                              sipstack::NameAddr(std::string_view("<sip:dave@192.0.2.9:5070>")), 60,
                                              proxy->getRegistrations(), nullptr, *proxy);
        proxy->getRegistrations().put("dave@example.com", closed);
        return closed;
    }
    ConnectingRegistration& onTunnel() const
    {
        return static_cast<ConnectingRegistration&>(*tunnel.registrationOf("alice@example.com"));
    }

    siptest::ProxyEngine engine{true}; // with a tunnel manager, which tells handlers of requests never sent
    TunnelRecordingEnvironment environment;
    // Outlives the proxy, whose registrations close their tunnel-side ones.
    ConnectingTunnel tunnel{"127.0.0.1:5060"};
    std::unique_ptr<Proxy> proxy = proxyOn<Proxy>(engine);
    TunnelRegistration* registration = nullptr;
    std::unique_ptr<sipstack::SipMessage> invite;
    TunnelRecordingState state;
    std::unique_ptr<TunneledCall> call;
};

using TunneledCallHarness = BasicTunneledCallHarness<siptest::FakeProxy>;

} // namespace calltest
