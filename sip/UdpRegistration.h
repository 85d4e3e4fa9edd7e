#pragma once

#include "sip/SenderFlow.h"
#include "sip/call/CallTable.h"
#include "sipstack/NameAddr.h"
#include "sipstack/Uri.h"
#include "util/TimeoutListener.h"

#include <ctime>
#include <memory>
#include <string>
#include <utility>

class Call;
class CallEndReason;
class CProxy;
class RegistrationTable;
class Timer;
class TunnelRegistrationListener;

// One local user registered through the proxy directly (over UDP or TCP to the service's SIP
// server): where the user is reached, how long the registration lasts, the client that made it
// and the user's calls. The table owns it; it ends itself (leaves the table and is deleted) on
// expiry or unregistration once no call is up, so callers must not touch it after onTimeout,
// unregisterUser or the callEnded of its last call. Engine thread only.
class UdpRegistration : public TimeoutListener {
public:
    static const char* const CLASSNAME;

    UdpRegistration(std::string userId, sipstack::NameAddr contact, unsigned expires, RegistrationTable& table,
                    CProxy& proxy);
    ~UdpRegistration() override;
    UdpRegistration(const UdpRegistration&) = delete;
    UdpRegistration& operator=(const UdpRegistration&) = delete;

    // The expiry timer: the registration ends.
    void onTimeout(const void* arg) override;
    // Keeps the first client name; a tunnelled registration also registers the user on the tunnel
    // server and tells the listener the outcome later.
    virtual void registerUser(const std::string& clientName, TunnelRegistrationListener* listener);
    virtual void unregisterUser();
    // A REGISTER of the user succeeded again.
    virtual void reregister(const sipstack::NameAddr& contact, int expires);
    // Ends the registration at twice the granted expiry, so one missed refresh does not end it.
    virtual void startRegistrationTimer(int expires);
    virtual std::string toString() const;
    // "UDP" or "TCP", the road of the user's last REGISTER; "Tunneled" for a tunnelled one.
    virtual std::string getMode() const;
    // The call of that Call-ID; with create, a new call when there is none (null until calls exist).
    virtual Call* getCall(const std::string& callId, bool create);
    // The call has ended: it leaves the table and is deleted on a later reactor turn.
    virtual void callEnded(const std::string& callId);
    [[nodiscard]] virtual bool isTunneled() const { return false; }

    const std::string& getUserId() const { return userId; }
    const sipstack::NameAddr& getContact() const { return contact; }
    sipstack::Uri getContactUri() const { return contact.uri(); }
    // Seconds until the expiry timer fires; negative once past.
    long getTtl() const;
    unsigned getExpires() const { return expires; }
    int getNumberOfCalls() const;
    // Forces every call down with the reason (deleted later); true when there were calls.
    bool clearAllCalls(CallEndReason* reason);
    const std::string& getClientName() const { return clientName; }
    std::string getClientNoSpace() const;
    void supportsStun(bool support) { stunSupport = support; }
    [[nodiscard]] bool hasStunSupport() const { return stunSupport; }
    void setUsingLoopbackMedia(bool loopback) { loopbackMode = loopback ? 1 : 0; }
    [[nodiscard]] bool usingLoopbackMedia() const;
    // Whether the registered Contact carries the parameter (an option tag such as "+sip.ice").
    [[nodiscard]] bool supports(const std::string& tag) const;
    void setOverTcp(bool tcp) { overTcp = tcp; }
    // The flow of the user's last granted REGISTER: requests on it are this softphone's own.
    void setFlow(SenderFlow registeredFlow) { flow = std::move(registeredFlow); }
    const SenderFlow& getFlow() const { return flow; }
    [[nodiscard]] bool isPendingRemoval() const { return pendingRemoval; }
    CallTable& getCalls() { return calls; }
    CProxy& getProxy() const { return proxy; }

    // The line of the status page: host and port of the contact, mode, seconds left, client.
    std::string dumpLine() const;

protected:
    // Steps shared by the end of a direct and of a tunnelled registration: the timer goes and the
    // calls are forced down. True when calls are still up (the registration then waits for them).
    [[nodiscard]] bool endLocally();
    // Ends the registration now unless calls are still up; then the last call's end does.
    void endWhenNoCalls();
    // The last step of the end, no call being up: a direct registration leaves the table and is
    // deleted.
    virtual void leave();
    // Leaves the table; the caller decides when the object goes.
    void leaveTable();
    std::string contactHostPort() const;

    std::string userId;
    std::string clientName;
    sipstack::NameAddr contact;
    unsigned expires;
    std::unique_ptr<Timer> expiryTimer;
    RegistrationTable& table;
    std::time_t expiresAt = 0;
    bool stunSupport = false;
    CallTable calls;
    CProxy& proxy;
    bool overTcp = false;
    SenderFlow flow;
    int loopbackMode = 2;
    bool pendingRemoval = false;
};
