/*
 * Keeps one user's registration going and takes it down in a fixed order. Unregistering and expiry
 * share one path, endWhenNoCalls: the timer goes, the calls are forced down, and with no call left
 * the object leaves the table and deletes itself. If calls remain, pendingRemoval stays set and
 * callEnded finishes the job with the last of them. A REGISTER granted in between clears the flag,
 * and the registration lives on.
 */
#include "sip/UdpRegistration.h"

#include "net/NetUtil.h"
#include "sdk/core/CallEndReason.h"
#include "sip/CProxy.h"
#include "sip/RegistrationTable.h"
#include "sip/call/Call.h"
#include "sip/call/CallTerminator.h"
#include "sipstack/Log.h"
#include "util/NumberFormat.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/Timer.h"
#include "util/TraceFunctor.h"

#include <algorithm>

const char* const UdpRegistration::CLASSNAME = "UdpRegistration";

UdpRegistration::UdpRegistration(std::string userId, sipstack::NameAddr contact, unsigned expires,
                                 RegistrationTable& table, CProxy& proxy)
    : userId(std::move(userId)),
      contact(std::move(contact)),
      expires(expires),
      table(table),
      proxy(proxy)
{
}

UdpRegistration::~UdpRegistration() = default;

// A port below zero is shown as 0, so a contact with port -1 reads "host:0".
std::string UdpRegistration::contactHostPort() const
{
    const sipstack::Uri uri = contact.uri();
    return uri.host() + ":" + n2s(std::max(uri.port(), 0));
}

// Counts down the doubled time: right after a grant of 3600 seconds this gives 7200.
long UdpRegistration::getTtl() const
{
    return static_cast<long>(expiresAt - std::time(nullptr));
}

int UdpRegistration::getNumberOfCalls() const
{
    return static_cast<int>(calls.size());
}

bool UdpRegistration::clearAllCalls(CallEndReason* reason)
{
    return calls.clearAllCalls(reason, false) > 0;
}

std::string UdpRegistration::getClientNoSpace() const
{
    std::string name = clientName;
    std::replace(name.begin(), name.end(), ' ', '_');
    return name;
}

// Mode 2, the initial value, goes by whether the contact's host is a loopback address;
// setUsingLoopbackMedia replaces it with a fixed 1 or 0.
bool UdpRegistration::usingLoopbackMedia() const
{
    if (loopbackMode == 2) {
        return NetUtil::isLoopbackAddress(contact.uri().host());
    }
    return loopbackMode == 1;
}

bool UdpRegistration::supports(const std::string& tag) const
{
    return contact.hasParam(tag);
}

std::string UdpRegistration::getMode() const
{
    return overTcp ? "TCP" : "UDP";
}

std::string UdpRegistration::toString() const
{
    return userId + " on " + contactHostPort();
}

std::string UdpRegistration::dumpLine() const
{
    return "\n" + userId + " " + contactHostPort() + " SIP " + getMode() + " " + n2s(getTtl()) + " " + clientName;
}

void UdpRegistration::startRegistrationTimer(int seconds)
{
    expiryTimer.reset();
    // Twice the granted time: one missed refresh does not end the registration. Counted wide,
    // since a registrar may grant more than half the range of int.
    const long lifetime = 2L * std::max(seconds, 0);
    // A timer needs some interval: nothing granted ends the registration on the next pass.
    const TimeValue interval = lifetime > 0 ? TimeValue(lifetime, 0) : TimeValue(0, 1);
    expiryTimer = std::make_unique<Timer>(this, interval, Timer::ONCE);
    expiryTimer->setTimerName("UdpRegistration.expiryTimer");
    expiresAt = std::time(nullptr) + lifetime;
}

void UdpRegistration::reregister(const sipstack::NameAddr& newContact, int seconds)
{
    contact = newContact;
    // The user is back while the end was waiting for calls, so the last callEnded must no longer
    // delete the registration. The timer that endLocally dropped is started afresh below.
    pendingRemoval = false;
    startRegistrationTimer(seconds);
}

// A direct registration has no second server to wait for, so the listener is ignored and nobody is
// called back.
void UdpRegistration::registerUser(const std::string& name, TunnelRegistrationListener* /*listener*/)
{
    if (clientName.empty()) {
        clientName = name;
    }
    VDC_TRACE(TGroup::SIP, TLevel::MAIN, "registerUser", userId,
              "Registered " + sipstack::Log::oneLine(userId) + " on " + sipstack::Log::oneLine(contactHostPort()));
}

bool UdpRegistration::endLocally()
{
    expiryTimer.reset();
    if (clearAllCalls(CallEndReason::USER_UNREG)) {
        // Set after clearAllCalls has returned: a callEnded made from within it does not find the
        // flag set by this end, and so does not delete the object halfway through.
        pendingRemoval = true;
    }
    return !calls.isEmpty();
}

void UdpRegistration::leaveTable()
{
    // The entry is compared with this object, so that another registration held under the same
    // user id is not removed by mistake.
    if (table.get(userId) == this) {
        (void)table.remove(userId);
    }
}

void UdpRegistration::endWhenNoCalls()
{
    if (!endLocally()) {
        leave();
    }
}

void UdpRegistration::leave()
{
    leaveTable();
    delete this;
}

void UdpRegistration::unregisterUser()
{
    VDC_TRACE(TGroup::SIP, TLevel::MAIN, "unregisterUser", userId,
              "Unregistered " + sipstack::Log::oneLine(userId) + " on " + sipstack::Log::oneLine(contactHostPort()));
    endWhenNoCalls();
}

void UdpRegistration::onTimeout(const void* /*arg*/)
{
    VDC_TRACE(TGroup::SIP, TLevel::INFO, "onTimeout", userId,
              "Whops, registration for " + sipstack::Log::oneLine(userId) + " expired. Removing.");
    endWhenNoCalls();
}

Call* UdpRegistration::getCall(const std::string& callId, bool create)
{
    Call* call = calls.get(callId);
    if (call == nullptr && create) {
        call = new Call(callId, this, &proxy, proxy.getCallEnvironment());
        calls.put(callId, call);
    }
    return call;
}

void UdpRegistration::callEnded(const std::string& callId)
{
    // The call is still inside its own handler: it goes on a later reactor pass.
    if (Call* call = calls.remove(callId)) {
        CallTerminator::start(call, proxy.getDeferredDelete());
    }
    // With two calls up and removal pending, the end of the first returns here and the end of the
    // second goes on to leave(). Without a pending removal, running out of calls changes nothing.
    if (!calls.isEmpty() || !pendingRemoval) {
        return;
    }
    pendingRemoval = false;
    leave();
}
