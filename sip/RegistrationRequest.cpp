#include "sip/RegistrationRequest.h"

#include "sip/RegistrationTable.h"
#include "sipstack/SipMessage.h"
#include "util/NumberFormat.h"

RegistrationRequest::RegistrationRequest(const sipstack::SipMessage& request)
    : userId(request.from().uri().getAorNoPort())
{
    if (request.hasExpires()) {
        expires = static_cast<unsigned>(request.expires());
    }
    const std::vector<sipstack::NameAddr> contacts = request.contacts();
    if (!contacts.empty()) {
        contact = contacts.front();
        hasContact = true;
        if (!contact.isAllContacts() && contact.hasParam("expires")) {
            expires = static_cast<unsigned>(contact.expires());
        }
    }
    if (request.hasHeader("User-Agent")) {
        clientName = request.headerValue("User-Agent");
    }
}

bool RegistrationRequest::overUserLimit(const RegistrationTable& table, int maxUsers) const
{
    return expires != 0 && static_cast<long>(table.size()) >= maxUsers && !table.contains(userId);
}

unsigned RegistrationRequest::grantedExpiry(const sipstack::SipMessage& response) const
{
    unsigned granted = expires;
    if (response.hasExpires()) {
        granted = static_cast<unsigned>(response.expires());
    }
    const std::vector<sipstack::NameAddr> contacts = response.contacts();
    if (!contacts.empty() && !contacts.front().isAllContacts() && contacts.front().hasParam("expires")) {
        granted = static_cast<unsigned>(contacts.front().expires());
    }
    return granted;
}

void RegistrationRequest::fillContactExpires(sipstack::SipMessage& response) const
{
    std::vector<sipstack::NameAddr> contacts = response.contacts();
    if (contacts.empty() || contacts.front().hasParam("expires") || response.hasExpires()) {
        return;
    }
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
