/*
 * Reads a softphone's REGISTER once, at construction, into plain fields, and answers the
 * registration's questions from them: whether the user limit stands in the way, what expiry an
 * answer grants and what expiry the client is told. The user id is the From's address without its
 * port, the same key the registration table is searched by. Expiries read from a message pass
 * through bounded() before they are kept.
 */
#include "sip/RegistrationRequest.h"

#include "sip/RegistrationTable.h"
#include "sipstack/Log.h"
#include "sipstack/ParseError.h"
#include "sipstack/SipMessage.h"
#include "util/NumberFormat.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

#include <algorithm>
#include <limits>

const char* const RegistrationRequest::CLASSNAME = "RegistrationRequest";

RegistrationRequest::RegistrationRequest(const sipstack::SipMessage& request)
    : userId(request.from().uri().getAorNoPort()), flow(SenderFlow::of(request))
{
    // The Contact is read after the header, so its own expires wins: Expires 3600 with expires=60
    // on the Contact gives 60. A "*" Contact leaves the header's value standing.
    if (request.hasExpires()) {
        expires = bounded(request.expires());
    }
    const std::vector<sipstack::NameAddr> contacts = request.contacts();
    if (!contacts.empty()) {
        contact = contacts.front();
        hasContact = true;
        if (!contact.isAllContacts() && contact.hasParam("expires")) {
            expires = bounded(contact.expires());
        }
    }
    if (request.hasHeader("User-Agent")) {
        clientName = request.headerValue("User-Agent");
    }
}

bool RegistrationRequest::overUserLimit(const RegistrationTable& table, int maxUsers) const
{
    // With a limit of 3, a new user passes at 2 counted users and is refused at 3.
    return expires != 0 && !table.contains(userId) && !table.isArriving(userId) &&
           static_cast<long>(table.countedUsers()) >= maxUsers;
}

unsigned RegistrationRequest::grantedExpiry(const sipstack::SipMessage& response) const
{
    // Holds the last value read well: asked 1200, header 600 and an unreadable Contact expiry give
    // 600.
    unsigned granted = expires;
    try {
        if (response.hasExpires()) {
            granted = bounded(response.expires());
        }
        const std::vector<sipstack::NameAddr> contacts = response.contacts();
        if (!contacts.empty() && !contacts.front().isAllContacts() && contacts.front().hasParam("expires")) {
            granted = bounded(contacts.front().expires());
        }
    } catch (const sipstack::ParseError& e) {
        VDC_TRACE(TGroup::SIP, TLevel::WARNING, "grantedExpiry", userId,
                  "Unreadable expiry in the registrar's answer, keeping " + n2s(granted) + ": " +
                      sipstack::Log::oneLine(e.getMessage()));
    }
    return granted;
}

void RegistrationRequest::fillContactExpires(sipstack::SipMessage& response) const
{
    std::vector<sipstack::NameAddr> contacts = response.contacts();
    if (contacts.empty() || contacts.front().hasParam("expires") || response.hasExpires()) {
        return;
    }
    // The change is made on a local list, so it has to be written back; the other Contacts go back
    // as they were.
    contacts.front().setParam("expires", n2s(expires));
    response.setContacts(contacts);
}

bool RegistrationRequest::usableContact() const
{
    return hasContact && !contact.isAllContacts() && !contact.uri().host().empty();
}

std::string RegistrationRequest::limitText(int maxUsers)
{
    return "This proxy is not allowing more than " + n2s(maxUsers) + " registrations.";
}

unsigned RegistrationRequest::bounded(unsigned long seconds)
{
    // 4294967295 becomes 2147483647, so the narrowing cast loses nothing.
    return static_cast<unsigned>(std::min<unsigned long>(seconds, std::numeric_limits<int>::max()));
}
