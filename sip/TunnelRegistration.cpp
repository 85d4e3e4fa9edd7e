#include "sip/TunnelRegistration.h"

#include "sdk/core/Subsystems.h"
#include "sip/RegistrationTable.h"
#include "sip/TunnelRegistrationListener.h"
#include "sip/call/TunneledCall.h"
#include "sipstack/Log.h"
#include "tunnel/ConnectUsersHandler.h"
#include "tunnel/ControlTunnel.h"
#include "tunnel/DisconnectUsersHandler.h"
#include "tunnel/Registration.h"
#include "tunnel/TunnelMgr.h"
#include "tunnel/TunnelRequestFailedCb.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

#include <algorithm>
#include <utility>

namespace {
// The tunnel server's frames separate their fields with ";;": a name or Call-ID from SIP must not
// add one.
std::string frameSafe(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), ';'), text.end());
    return text;
}
} // namespace

TunnelRegistration::TunnelRegistration(std::string userId, sipstack::NameAddr contact, unsigned expires,
                                       RegistrationTable& table, Registration* registration, CProxy& proxy)
    : UdpRegistration(std::move(userId), std::move(contact), expires, table, proxy),
      registration(registration)
{
}

TunnelRegistration::~TunnelRegistration()
{
    // Whoever waits for the first registration on the tunnel server would otherwise wait for
    // good: a closed tunnel-side registration tells its handlers nothing more.
    if (TunnelRegistrationListener* waiting = std::exchange(listener, nullptr)) {
        waiting->userRegistrationFailed("Registration of " + userId + " ended before the tunnel server answered");
    }
    closeRegistration();
}

void TunnelRegistration::closeRegistration()
{
    if (registration != nullptr) {
        Registration* closing = registration;
        registration = nullptr;
        closing->close();
    }
}

std::string TunnelRegistration::toString() const
{
    return "Tunneled user " + userId + " on " + contactHostPort() + "; calls: " + calls.toString();
}

void TunnelRegistration::registerUser(const std::string& name, TunnelRegistrationListener* newListener)
{
    if (listener != nullptr) {
        VDC_TRACE(TGroup::SIP, TLevel::WARNING, "registerUser", userId, "Overwriting registration listener!!");
    }
    listener = newListener;
    UdpRegistration::registerUser(name, newListener);
    if (registration != nullptr) {
        (void)registration->registerUser(this, frameSafe(name));
    }
}

void TunnelRegistration::reregisterOnTunnel(ControlTunnel& tunnel)
{
    closeRegistration();
    registration = tunnel.createRegistration(userId);
    if (registration != nullptr) {
        (void)registration->registerUser(this, frameSafe(clientName));
    }
}

void TunnelRegistration::registerUserOk()
{
    TunnelRegistrationListener* waiting = listener;
    listener = nullptr;
    if (waiting != nullptr) {
        waiting->userRegistered();
    }
}

void TunnelRegistration::registerUserFailed(std::string error)
{
    VDC_TRACE(TGroup::SIP, TLevel::WARNING, "registerUserFailed", userId,
              "Whops, trouble registering " + sipstack::Log::oneLine(userId) +
                  ", got error from ZRV: " + sipstack::Log::oneLine(error));
    TunnelRegistrationListener* waiting = listener;
    listener = nullptr;
    if (waiting != nullptr) {
        waiting->userRegistrationFailed(error);
    }
    VDC_TRACE(TGroup::SIP, TLevel::MAIN, "registerUserFailed", userId,
              "Unregistered " + sipstack::Log::oneLine(userId) + " on " + sipstack::Log::oneLine(contactHostPort()));
    // The tunnel server does not know the user: nothing to unregister there.
    closeRegistration();
    endWhenNoCalls();
}

void TunnelRegistration::onTimeout(const void* /*arg*/)
{
    VDC_TRACE(TGroup::SIP, TLevel::INFO, "onTimeout", userId,
              "Whops, tunnelregistration for " + sipstack::Log::oneLine(userId) + " expired. Removing.");
    endWhenNoCalls();
}

void TunnelRegistration::leave()
{
    leaveTable();
    if (registration == nullptr) {
        // It may have left already and be awaiting its unregistration answer, which the closed
        // tunnel-side registration will never give.
        table.unregistrationAnswered(this);
        delete this;
        return;
    }
    // Answered later, also when sending fails; the answer ends the object.
    table.awaitUnregistration(this);
    (void)registration->unregisterUser(this);
}

void TunnelRegistration::unregisterUserOk()
{
    table.unregistrationAnswered(this);
    delete this;
}

void TunnelRegistration::unregisterUserFailed(std::string /*error*/)
{
    table.unregistrationAnswered(this);
    delete this;
}

Call* TunnelRegistration::getCall(const std::string& callId, bool create)
{
    Call* call = calls.get(callId);
    if (call == nullptr && create) {
        call = new TunneledCall(callId, this, &proxy);
        calls.put(callId, call);
    }
    return call;
}

// Without a tunnel-side registration (its registration failed and the calls are being forced
// down) nothing is asked, but the handler still hears, as from a request that could not be sent.
void TunnelRegistration::connectToUser(ConnectUsersHandler* handler, const std::string& remoteUser,
                                       const std::string& callId)
{
    if (registration != nullptr) {
        (void)registration->connectUsers(handler, frameSafe(remoteUser), frameSafe(callId));
    } else {
        failLater(handler);
    }
}

void TunnelRegistration::disconnectFromUser(DisconnectUsersHandler* handler, const std::string& remoteUser,
                                            const std::string& callId, bool mediaOnSameLan, CallEndReason* reason)
{
    if (registration != nullptr) {
        (void)registration->disconnectUsers(handler, frameSafe(remoteUser), frameSafe(callId), mediaOnSameLan, reason);
    } else {
        failLater(handler);
    }
}

void TunnelRegistration::failLater(ResponseHandler* handler) const
{
    if (TunnelMgr* tunnels = Subsystems::getTunnelMgr()) {
        tunnels->getRequestFailedCb().notifyLater(handler, "No registration of " + userId + " on the tunnel server");
    }
}
