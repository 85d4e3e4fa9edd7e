/*
 * Sends a softphone's REGISTER straight to the SIP server and brings the local registration table
 * into line with it. processRequest applies the user limit and ends the local entry at once for an
 * unregistration; formatRequest then adds the headers the server needs to route through the proxy.
 * When a 200 grants some time, registerDirectly creates or refreshes the entry before the answer
 * goes on to the softphone. The parsed request in registering is what all these steps work from.
 */
#include "sip/UdpRegistrationTransaction.h"
#include "sip/DumpSip.h"

#include "sip/CProxy.h"
#include "sip/RegistrationTable.h"
#include "sip/SipUtils.h"
#include "sip/UdpRegistration.h"
#include "sipstack/Log.h"
#include "sipstack/SipMessage.h"
#include "stun/UdpNatType.h"
#include "util/NumberFormat.h"
#include "util/StringUtil.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

const char* const UdpRegistrationTransaction::CLASSNAME = "UdpRegistrationTransaction";

UdpRegistrationTransaction::UdpRegistrationTransaction(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy,
                                                       ProxySettings settings, RegistrationTable* registrations)
    : ProxyClientTransaction(std::move(request), proxy, std::move(settings), registrations)
{
}

void UdpRegistrationTransaction::processRequest()
{
    sendTrying();
    registering.emplace(*request);
    const RegistrationRequest& asked = *registering;
    RegistrationTable& table = registrationTable();
    if (asked.overUserLimit(table, settings.maxUsers)) {
        VDC_TRACE(TGroup::SIP, TLevel::WARNING, "processRequest", logId,
                  "Already got " + n2s(table.size()) + " registrations, not accepting another from " +
                      sipstack::Log::oneLine(asked.userId));
        // A refused request is not forwarded, so the transaction is done with the 503.
        done = true;
        rejectWithWarning(503, RegistrationRequest::limitText(settings.maxUsers));
        return;
    }
    // Holds the mark for a user who is not in the table yet, from here until a final answer. It is
    // made after the limit check, so a refused user leaves none.
    if (asked.expires != 0 && !table.contains(asked.userId)) {
        arriving.emplace(table, asked.userId);
    }
    if (asked.expires == 0) {
        // The local end does not wait for the server's answer, and the REGISTER is still sent
        // below. The pointer must not be used after unregisterUser, which may have deleted the
        // registration.
        if (UdpRegistration* registration = table.get(asked.userId)) {
            VDC_TRACE(TGroup::SIP, TLevel::INFO, "processRequest", logId,
                      "Unregistration for  " + sipstack::Log::oneLine(asked.userId) + "\r\n" + dumpSip(&*request));
            registration->unregisterUser();
        }
    }
    SipProxyTransaction::processRequest();
}

// The proxy goes in front of the Path entries already present. Path is added to Require just when
// it is missing, so the token is not listed twice.
void UdpRegistrationTransaction::addPath(sipstack::SipMessage& message) const
{
    sipstack::Uri own = proxy.getOwnUri();
    if (settings.signalingMode == "tcp") {
        own.setParam("transport", "tcp");
    }
    // A registrar that keeps to RFC 3327 takes only a loose router on the Path.
    own.setParam("lr");
    std::vector<sipstack::NameAddr> paths = message.paths();
    paths.insert(paths.begin(), sipstack::NameAddr(own));
    message.setPaths(paths);
    if (!SipUtils::isRequired(message, "Path")) {
        message.addToken(sipstack::TokenHeader::Require, "Path");
    }
}

// STUN media is of no use behind a symmetric NAT, but TURN media is: with UDP supported, that NAT
// type gives false if STUN alone is enabled and true as soon as TURN is. Without UDP support the
// result is false whatever the rest says.
bool UdpRegistrationTransaction::clientMayUseStun() const
{
    return settings.udpSupported &&
           ((settings.natType != SymmetricNat && settings.stunMediaEnabled) || settings.turnMediaEnabled);
}

void UdpRegistrationTransaction::formatRequest(sipstack::SipMessage& message)
{
    ProxyClientTransaction::formatRequest(message);
    if (!registering.has_value()) {
        return;
    }
    const RegistrationRequest& asked = *registering;
    // Path and the ICE tag below describe how to reach a contact, so an unregistration goes
    // without them. The route to the server is added in both cases.
    if (asked.expires != 0 && settings.registerWithPath) {
        addPath(message);
    }
    std::vector<sipstack::NameAddr> contacts = message.contacts();
    if (settings.iceEnabled && asked.expires != 0 && !contacts.empty()) {
        contacts.front().setParam(SipUtils::IceOptionTag);
        message.setContacts(contacts);
    }
    if (clientMayUseStun()) {
        message.addToken(sipstack::TokenHeader::Supported, "stun");
    }
    sipstack::Uri server = proxy.getServerUri();
    server.setParam("lr");
    server.setParam(SipUtils::KeepCrLf);
    std::vector<sipstack::NameAddr> routes = message.routes();
    // The first Route entry is the next hop, so the server has to stand ahead of the routes the
    // message brought along.
    routes.insert(routes.begin(), sipstack::NameAddr(server));
    message.setRoutes(routes);
}

void UdpRegistrationTransaction::formatResponse(sipstack::SipMessage& response)
{
    ProxyClientTransaction::formatResponse(response);
    if (registering.has_value()) {
        registering->fillContactExpires(response);
    }
}

void UdpRegistrationTransaction::processResponse(std::unique_ptr<sipstack::SipMessage> response)
{
    if (registering.has_value()) {
        const unsigned granted = registering->grantedExpiry(*response);
        // Any other answer leaves the table as it is: after a 403 on a refresh, the present
        // registration runs on until its timer ends it.
        if (registering->expires != 0 && granted >= 1 && registering->usableContact() &&
            response->statusCode() == 200) {
            registerDirectly(*response, granted);
        }
    }
    // Follows registerDirectly, so a user accepted by the server is in the table before the
    // arriving mark goes. A provisional answer such as 100 keeps the mark.
    if (response->statusCode() >= 200) {
        arriving.reset();
    }
    proxy.reconsiderControlTunnel(proxy.isUdpConfirmed());
    ProxyClientTransaction::processResponse(std::move(response));
}

void UdpRegistrationTransaction::registerDirectly(const sipstack::SipMessage& response, unsigned granted)
{
    const RegistrationRequest& asked = *registering;
    RegistrationTable& table = registrationTable();
    UdpRegistration* registration = table.get(asked.userId);
    // The user has moved from the tunnel to the direct road. The old registration may be deleted
    // by unregisterUser, so the pointer is cleared, which also leads to the creating branch below.
    // With calls up, the tunnelled entry is kept and refreshed instead, as unregistering would
    // force those calls down.
    if (registration != nullptr && registration->isTunneled() && registration->getNumberOfCalls() == 0) {
        VDC_TRACE(TGroup::SIP, TLevel::INFO, "processResponse", logId,
                  sipstack::Log::oneLine(asked.userId) +
                      " had Tunneled registration with , clearing to unregister on tunnel.");
        registration->unregisterUser();
        registration = nullptr;
    }
    if (registration != nullptr) {
        registration->reregister(asked.contact, static_cast<int>(granted));
    } else {
        registration = table.create(asked.userId, asked.contact, granted, false, fromStunSupportingHost());
        registration->registerUser(asked.clientName, nullptr);
        registration->startRegistrationTimer(static_cast<int>(granted));
        // Read for a new entry alone; a refresh leaves what is known about the server unchanged.
        takeServerVersion(response);
    }
    // Done for new and refreshed entries alike, since the transport and the flow can differ from
    // one REGISTER to the next.
    registration->setOverTcp(sentOverTcp);
    registration->setFlow(asked.flow);
}

void UdpRegistrationTransaction::takeServerVersion(const sipstack::SipMessage& response)
{
    if (!response.hasHeader("Server")) {
        proxy.setServerSupportsStunTurn(true);
        return;
    }
    std::vector<std::string> parts;
    StringUtil::split(response.headerValue("Server"), "/", &parts);
    // A value with one slash gives two parts: "name/2.1" yields version 2.1 if the name has the
    // expected start. With no slash, or with two as in "name/2.1/x", the known version stays.
    if (parts.size() == 2 && StringUtil::startsWith(parts[0], "Tessaron")) {
        proxy.setProxyServerVersion(parts[1]);
    }
}
