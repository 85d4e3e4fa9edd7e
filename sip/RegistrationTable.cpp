/*
 * Keeps one registration per user id and finds the one a message belongs to, by user, by Contact
 * or by the flow it came on. The map byUser owns its registrations: create() files them there, and
 * remove() hands one back to the caller. Tunnel registrations in leaving are held by raw pointer
 * and deleted by forgetLeaving() or deleteAll(), so none may be in both places at once. The
 * arriving ids stand for users not yet filed, and countedUsers() adds them to the filed ones for
 * the user limit.
 */
#include "sip/RegistrationTable.h"

#include "sdk/core/CallEndReason.h"
#include "sip/SipUtils.h"
#include "sip/TunnelRegistration.h"
#include "sip/UdpRegistration.h"
#include "sip/call/Call.h"
#include "sipstack/SipMessage.h"
#include "thread/Thread.h"
#include "tunnel/ControlTunnel.h"
#include "util/NumberFormat.h"
#include "util/StringUtil.h"

#include <algorithm>
#include <cstdlib>

const char* const RegistrationTable::CLASSNAME = "RegistrationTable";

RegistrationTable::RegistrationTable(CProxy* proxy) : proxy(proxy) {}

// The entries of leaving are raw pointers that the set's own destructor would not free. Ending
// everything here also lets the registrations, which hold a reference to this table, go while its
// members still exist.
RegistrationTable::~RegistrationTable()
{
    deleteAll();
}

// Answers null, with the user's filed registration untouched, when a tunneled one is asked for and
// there is no tunnel or it makes no tunnel side. Otherwise the new registration replaces and
// destroys the user's older one. The pointer returned stays the table's.
UdpRegistration* RegistrationTable::create(const std::string& userId, const sipstack::NameAddr& contact,
                                           unsigned expires, bool tunneled, bool stunSupport)
{
    std::unique_ptr<UdpRegistration> made;
    if (tunneled) {
        forgetLeaving(userId);
        Registration* tunnelSide = controlTunnel != nullptr ? controlTunnel->createRegistration(userId) : nullptr;
        if (tunnelSide == nullptr) {
            return nullptr;
        }
        made = std::make_unique<TunnelRegistration>(userId, contact, expires, *this, tunnelSide, *proxy);
    } else {
        made = std::make_unique<UdpRegistration>(userId, contact, expires, *this, *proxy);
    }
    made->supportsStun(stunSupport);
    UdpRegistration* registration = made.get();
    put(userId, made.release());
    return registration;
}

// The tunnel closes an older tunnel-side registration of the user when it makes a new one: one
// still waiting for its unregistration answer would never hear it, so it ends now.
void RegistrationTable::forgetLeaving(const std::string& userId)
{
    const auto old = std::find_if(leaving.begin(), leaving.end(),
                                  [&userId](const TunnelRegistration* entry) { return entry->getUserId() == userId; });
    if (old != leaving.end()) {
        TunnelRegistration* ending = *old;
        // Out of the set before the delete, so the set holds no dangling pointer while the
        // destructor runs.
        leaving.erase(old);
        delete ending;
    }
}

// Has to reach the registrations in leaving too: they are not in byUser, yet could still call a
// listener that is going away.
void RegistrationTable::forgetListener(const TunnelRegistrationListener* listener)
{
    for (const auto& entry : byUser) {
        if (auto* tunnelled = dynamic_cast<TunnelRegistration*>(entry.second.get())) {
            tunnelled->forgetListener(listener);
        }
    }
    for (TunnelRegistration* registration : leaving) {
        registration->forgetListener(listener);
    }
}

// Takes ownership and destroys the user's previous registration. Filing the same pointer again
// must change nothing, since a reset to itself would delete the object and keep its address. The
// pointer must not be null, as the walks over byUser dereference their entries.
void RegistrationTable::put(const std::string& userId, UdpRegistration* registration)
{
    std::unique_ptr<UdpRegistration>& entry = byUser[userId];
    if (entry.get() != registration) {
        entry.reset(registration);
    }
}

UdpRegistration* RegistrationTable::get(const std::string& userId) const
{
    const auto found = byUser.find(userId);
    return found != byUser.end() ? found->second.get() : nullptr;
}

// Compares addresses without dereferencing the argument, so it can be asked about a registration
// that may already be gone.
bool RegistrationTable::contains(const UdpRegistration* registration) const
{
    return std::any_of(byUser.begin(), byUser.end(),
                       [registration](const auto& entry) { return entry.second.get() == registration; });
}

// The caller owns what comes back. The release has to precede the erase, which would otherwise
// destroy the registration.
UdpRegistration* RegistrationTable::remove(const std::string& userId)
{
    const auto found = byUser.find(userId);
    if (found == byUser.end()) {
        return nullptr;
    }
    UdpRegistration* registration = found->second.release();
    byUser.erase(found);
    return registration;
}

void RegistrationTable::userArrived(const std::string& userId)
{
    // Erases by iterator to take away one entry only: a user with two arrivals pending still
    // counts as arriving after the first.
    const auto one = arriving.find(userId);
    if (one != arriving.end()) {
        arriving.erase(one);
    }
}

std::size_t RegistrationTable::countedUsers() const
{
    std::size_t counted = byUser.size();
    // The jump to upper_bound counts a user once, however many arrivals are pending. With A and B
    // filed and B, C, C arriving, the result is 3.
    for (auto user = arriving.begin(); user != arriving.end(); user = arriving.upper_bound(*user)) {
        if (byUser.count(*user) == 0) {
            ++counted;
        }
    }
    return counted;
}

UdpRegistration* RegistrationTable::getByContact(const std::string& aorWithPort) const
{
    for (const auto& [userId, registration] : byUser) {
        if (StringUtil::isEqual(registration->getContactUri().getAor(), aorWithPort)) {
            return registration.get();
        }
    }
    return nullptr;
}

// A port that is missing counts as 5060 on both sides, so a Contact without a port matches a
// wanted 5060, and a wanted port of 0 matches a Contact on 5060.
UdpRegistration* RegistrationTable::getByContactAddress(const std::string& host, int port) const
{
    constexpr int defaultPort = 5060;
    const int wanted = port > 0 ? port : defaultPort;
    for (const auto& [userId, registration] : byUser) {
        const sipstack::Uri contact = registration->getContactUri();
        const int contactPort = contact.port() > 0 ? contact.port() : defaultPort;
        if (contactPort == wanted && StringUtil::isEqual(contact.host(), host)) {
            return registration.get();
        }
    }
    return nullptr;
}

// Goes from the user in the From to the first Contact and last to the address the message came
// from; the first match wins.
UdpRegistration* RegistrationTable::findRegistrationRequestCameFrom(const sipstack::SipMessage& message) const
{
    if (UdpRegistration* byFrom = get(message.from().uri().getAorNoPort())) {
        return byFrom;
    }
    const std::vector<sipstack::NameAddr> contacts = message.contacts();
    if (!contacts.empty()) {
        if (UdpRegistration* byContact = getByContact(contacts.front().uri().getAor())) {
            return byContact;
        }
    }
    // Only a request's Via tells where the message came from: a response carries the Vias of the
    // request it answers.
    if (!message.isRequest() || !message.hasVia()) {
        return nullptr;
    }
    const SenderFlow flow = SenderFlow::of(message);
    return getByContactAddress(flow.host, flow.port);
}

// Goes by the recorded flow alone, whatever user the From or Contact names. An unknown flow is
// turned away first, as it could equal that of a registration whose flow is unknown too.
UdpRegistration* RegistrationTable::findRegistrationOfFlow(const sipstack::SipMessage& request) const
{
    const SenderFlow flow = SenderFlow::of(request);
    if (!flow.isKnown()) {
        return nullptr;
    }
    for (const auto& [userId, registration] : byUser) {
        if (registration->getFlow() == flow) {
            return registration.get();
        }
    }
    return nullptr;
}

// Any port on the host will do. An empty host is refused, or it would match a registration with no
// host recorded.
bool RegistrationTable::holdsRegistrationFrom(const std::string& host) const
{
    return !host.empty() && std::any_of(byUser.begin(), byUser.end(),
                                        [&host](const auto& entry) { return entry.second->getFlow().host == host; });
}

// Tries the user in the Request-URI, then the one in the To. An address starting with "@" has no
// user part to look up. Only when both fail is a numeric Request-URI compared, port included, with
// the registered Contacts.
UdpRegistration* RegistrationTable::findRegistrationDestinedTo(const sipstack::SipMessage& request) const
{
    const sipstack::Uri requestUri = request.requestUri();
    const std::string aor = requestUri.getAorNoPort();
    if (!aor.empty() && aor[0] != '@') {
        if (UdpRegistration* byRequestUri = get(aor)) {
            return byRequestUri;
        }
    }
    if (UdpRegistration* byTo = get(request.to().uri().getAorNoPort())) {
        return byTo;
    }
    if (SipUtils::isNumericIp(requestUri)) {
        return getByContact(requestUri.getAor());
    }
    return nullptr;
}

bool RegistrationTable::hasMode(const std::string& mode) const
{
    return std::any_of(byUser.begin(), byUser.end(),
                       [&mode](const auto& entry) { return entry.second->getMode() == mode; });
}

bool RegistrationTable::hasTunneledRegistrations() const
{
    return std::any_of(byUser.begin(), byUser.end(), [](const auto& entry) { return entry.second->isTunneled(); });
}

void RegistrationTable::reregisterAll()
{
    if (controlTunnel == nullptr) {
        return;
    }
    // The ids are gathered first, so that a change to byUser during the calls cannot invalidate a
    // running iterator. The cast below also skips a user who has since been filed without the
    // tunnel.
    std::vector<std::string> tunnelled;
    for (const auto& [userId, registration] : byUser) {
        if (registration->isTunneled()) {
            tunnelled.push_back(userId);
        }
    }
    // Each answer comes later, never inside these calls; a user that went meanwhile is skipped.
    for (const std::string& userId : tunnelled) {
        if (auto* registration = dynamic_cast<TunnelRegistration*>(get(userId))) {
            registration->reregisterOnTunnel(*controlTunnel);
        }
    }
}

void RegistrationTable::clearAllCalls(CallEndReason* reason)
{
    for (const auto& entry : byUser) {
        (void)entry.second->clearAllCalls(reason);
    }
}

void RegistrationTable::deleteAll()
{
    // The map is emptied before anything ends, so a registration that calls back into the table
    // finds no entries and cannot disturb this loop. The pause comes once for each registration
    // that had calls to clear.
    std::map<std::string, std::unique_ptr<UdpRegistration>> ending;
    ending.swap(byUser);
    for (auto& [userId, registration] : ending) {
        if (registration->getCalls().clearAllCalls(CallEndReason::OAM_CLOSED, true) > 0) {
            // Lets the calls' last words leave before the stack goes.
            Thread::sleep(0, 50);
        }
        registration.reset();
    }
    std::set<TunnelRegistration*> unanswered;
    // Swapped out for the same reason: a destructor that touches leaving does not upset the walk.
    unanswered.swap(leaving);
    for (TunnelRegistration* registration : unanswered) {
        delete registration;
    }
}

bool RegistrationTable::acknowledgeAgain(const sipstack::SipMessage& response) const
{
    const std::string callId = response.callId();
    // Stops at the first call that takes the response. A call that has the Call-ID but declines
    // does not end the search.
    return std::any_of(byUser.begin(), byUser.end(), [&](const auto& entry) {
        Call* call = entry.second->getCall(callId, false);
        return call != nullptr && call->acknowledgeAgain(response);
    });
}

int RegistrationTable::getTotalNumberOfCalls() const
{
    int total = 0;
    for (const auto& entry : byUser) {
        total += entry.second->getNumberOfCalls();
    }
    return total;
}

std::size_t RegistrationTable::sumOverCalls(const std::function<std::size_t(const Call&)>& weight) const
{
    std::size_t total = 0;
    for (const auto& entry : byUser) {
        total += entry.second->getCalls().sum(weight);
    }
    return total;
}

std::string RegistrationTable::toString() const
{
    if (byUser.empty()) {
        return "Registrations: <empty>";
    }
    std::string text = "Registrations: ";
    bool first = true;
    // Entries come in user id order, as in "Registrations: a->x, b->y".
    for (const auto& [userId, registration] : byUser) {
        text += (first ? "" : ", ") + userId + "->" + registration->toString();
        first = false;
    }
    return text;
}

// Adds no separator, so any line break has to come from dumpLine(); an empty table gives an empty
// text.
std::string RegistrationTable::dumpAll() const
{
    std::string text;
    for (const auto& entry : byUser) {
        text += entry.second->dumpLine();
    }
    return text;
}

std::string RegistrationTable::dumpAllCalls() const
{
    std::string text;
    for (const auto& entry : byUser) {
        text += entry.second->getCalls().displayAll();
    }
    return text;
}
