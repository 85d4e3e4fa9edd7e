#pragma once

// A proxy for transactions, registrations and calls under test, with no stack, no settings file
// and no engine behind it: it answers what the test set and writes down, in words, what it was
// asked to do. Its tables are real, so that what files itself in them is found and ended as on
// the engine. A test that needs the proxy's own dispatch uses CProxyImpl instead.

#include "sip/CProxy.h"
#include "sip/DelayedRequestHandler.h"
#include "sip/ProxySettings.h"
#include "sip/RegistrationTable.h"
#include "sip/RequestMap.h"
#include "sip/call/DeferredDelete.h"
#include "sipstack/SipMessage.h"
#include "sipstack/Uri.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace siptest {

class FakeProxy : public CProxy {
public:
    FakeProxy() = default;
    // As the proxy's stop: what calls and transactions still hold goes while the tables are whole.
    ~FakeProxy() override
    {
        registrations.deleteAll();
        deferredDelete.flush();
        held.clear();
        requestMap.deleteAll();
    }
    FakeProxy(const FakeProxy&) = delete;
    FakeProxy& operator=(const FakeProxy&) = delete;

    const sipstack::Uri& getOwnUri() const override { return ownUri; }
    const sipstack::Uri& getServerUri() const override { return serverUri; }
    sipstack::SipStack* getStack() const override { return nullptr; }
    ProxySettings readSettings() const override { return settings; }
    RequestMap& getRequestMap() override { return requestMap; }
    DeferredDelete& getDeferredDelete() override { return deferredDelete; }
    RegistrationTable& getRegistrations() override { return registrations; }
    CallEnvironment* getCallEnvironment() const override { return callEnvironment; }
    bool getServerSupportsIce() const override { return serverSupportsIce; }
    bool getServerSupportsStunTurn() const override { return serverSupportsStunTurn; }
    void setServerSupportsStunTurn(bool supports) override
    {
        serverSupportsStunTurn = supports;
        heard.push_back(std::string("setServerSupportsStunTurn ") + (supports ? "true" : "false"));
    }
    void setProxyServerVersion(const std::string& version) override
    {
        heard.push_back("setProxyServerVersion " + version);
    }
    bool isUdpConfirmed() const override { return udpConfirmed; }
    bool isPublicAddress(const std::string& address) const override
    {
        return !publicAddress.empty() && address == publicAddress;
    }
    void reconsiderControlTunnel(bool udpWorks) override
    {
        heard.push_back(std::string("reconsiderControlTunnel ") + (udpWorks ? "true" : "false"));
    }
    bool sendToTunnel(const sipstack::SipMessage& message) override
    {
        toTunnel.push_back(message.encode());
        return true;
    }
    void reprocess(std::unique_ptr<sipstack::SipMessage> message, bool fromTunnel) override
    {
        heard.push_back(std::string("reprocess ") + (fromTunnel ? "fromTunnel " : "") + message->brief());
    }
    void addDelayedTransaction(DelayedRequestHandler* handler) override { held.emplace_back(handler); }
    void removeDelayedTransaction(DelayedRequestHandler* handler) override
    {
        const auto found =
            std::find_if(held.begin(), held.end(), [handler](const auto& entry) { return entry.get() == handler; });
        if (found != held.end())
            held.erase(found);
    }

    // What the test sets. The server is the engine's default of a proxy with no server set.
    sipstack::Uri ownUri{std::string_view("sip:127.0.0.1:5060")};
    sipstack::Uri serverUri{std::string_view("sip:127.0.0.1:9")};
    ProxySettings settings;
    CallEnvironment* callEnvironment = nullptr;
    bool serverSupportsIce = true;
    bool serverSupportsStunTurn = true;
    bool udpConfirmed = false;
    // The address NAT discovery found public; none by default.
    std::string publicAddress;

    // What the proxy was asked to do, in order: "reprocess <brief>", "setProxyServerVersion 3.1",
    // ...; the messages sent through the tunnel as their text; the REGISTERs it holds.
    std::vector<std::string> heard;
    std::vector<std::string> toTunnel;
    std::vector<std::unique_ptr<DelayedRequestHandler>> held;

private:
    RequestMap requestMap;
    RegistrationTable registrations{this};
    // Last, as in the proxy: what it still holds goes while everything else is there.
    DeferredDelete deferredDelete;
};

} // namespace siptest
