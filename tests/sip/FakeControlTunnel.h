#pragma once

#include "tunnel/ControlTunnel.h"
#include "tunnel/ControlTunnelInfo.h"
#include "tunnel/RegisterUserHandler.h"
#include "tunnel/Registration.h"
#include "tunnel/UnregisterUserHandler.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace siptest {

// A user's tunnel-side registration that records what it is asked and answers when the test
// says. Closing it keeps the record (closed set) so that a test can still look.
class FakeRegistration : public Registration {
public:
    explicit FakeRegistration(std::string user) : user(std::move(user)) {}

    void close() override { closed = true; }
    bool registerUser(RegisterUserHandler* handler, std::string clientType) override
    {
        registerHandler = handler;
        clientTypes.push_back(std::move(clientType));
        return true;
    }
    bool unregisterUser(UnregisterUserHandler* handler) override
    {
        unregisterHandler = handler;
        return true;
    }
    bool connectUsers(ConnectUsersHandler*, std::string, std::string) override { return true; }
    bool disconnectUsers(DisconnectUsersHandler*, std::string, std::string, bool, CallEndReason*) override
    {
        return true;
    }
    bool reserveLeg(ReserveLegHandler*, std::string, MediaTransportType*, bool, bool, std::string, std::string) override
    {
        return true;
    }
    bool joinLeg(JoinLegHandler*, std::string, std::string, std::string, int, std::string) override { return true; }
    bool releaseLeg(ReleaseLegHandler*, std::string, int) override { return true; }
    bool regResListener(RegResListenerHandler*, std::string, std::string) override { return true; }
    bool unregResListener(UnregResListenerHandler*, std::string, std::string) override { return true; }

    // The tunnel server's answers; each handler is told once.
    void confirm() { std::exchange(registerHandler, nullptr)->registerUserOk(); }
    void refuse(const std::string& text) { std::exchange(registerHandler, nullptr)->registerUserFailed(text); }
    void confirmUnregistration() { std::exchange(unregisterHandler, nullptr)->unregisterUserOk(); }

    std::string user;
    std::vector<std::string> clientTypes;
    RegisterUserHandler* registerHandler = nullptr;
    UnregisterUserHandler* unregisterHandler = nullptr;
    bool closed = false;
};

// A control tunnel that is up and keeps the SIP text it is asked to send, and the tunnel-side
// registrations it made (the last of a user is the live one).
class FakeControlTunnel : public ControlTunnel, public ControlTunnelInfo {
public:
    struct Sent {
        std::string callId;
        std::string text;
    };

    explicit FakeControlTunnel(std::string sipAddress) : sipAddress_(std::move(sipAddress)) {}

    bool isConnected() override { return true; }
    void setSipListener(SipListener* listener) override { sipListener = listener; }
    void setSipListenerBinary(SipListenerBinary*) override {}
    bool sendSipMsg(std::string callId, std::string text) override
    {
        if (backlog.limit > 0 && backlog.bytes + text.size() > backlog.limit) {
            ++refusedSends;
            return false;
        }
        sent.push_back({std::move(callId), std::move(text)});
        return true;
    }
    bool sendSipMsg(char*, int) override { return false; }
    Backlog getBacklog() override { return backlog; }
    ControlTunnelInfo* getTunnelInfo() override { return this; }
    Registration* createRegistration(std::string user) override
    {
        if (refuseRegistrations) {
            return nullptr;
        }
        registrations.push_back(std::make_unique<FakeRegistration>(std::move(user)));
        return registrations.back().get();
    }
    void removeListener(ControlTunnelListener*) override { ++listenersRemoved; }

    std::string getZrvAddress() override { return "127.0.0.1:443"; }
    int getLocalTunnelPort() override { return 0; }
    int getTunnelConnectStatusCode() override { return 30; }
    ConnectError* getConnectError() override { return nullptr; }
    std::string getSipAddress() override { return sipAddress_; }
    bool getTcpNoDelay() override { return true; }
    std::string getServerVersionId() override { return "3.0.0-0001"; }
    bool hasUsers() override { return false; }

    // The newest tunnel-side registration of the user; null when none was made.
    FakeRegistration* registrationOf(const std::string& user) const
    {
        const auto found = std::find_if(registrations.rbegin(), registrations.rend(),
                                        [&user](const auto& made) { return made->user == user; });
        return found != registrations.rend() ? found->get() : nullptr;
    }

    SipListener* sipListener = nullptr;
    std::vector<Sent> sent;
    std::vector<std::unique_ptr<FakeRegistration>> registrations;
    bool refuseRegistrations = false;
    // What the test says the connection keeps; a message beyond the limit is refused.
    Backlog backlog;
    int refusedSends = 0;
    int listenersRemoved = 0;

private:
    std::string sipAddress_;
};

} // namespace siptest
