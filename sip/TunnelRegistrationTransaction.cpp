/*
 * Carries a softphone's REGISTER through the control tunnel and, for a new user, joins two answers
 * into one: the registrar's 200 is kept in heldResponse until the tunnel server has registered the
 * user as well. processRequest parses and screens the request; processResponse then creates,
 * refreshes or ends the user's entry in the registration table. When it creates one, the
 * transaction becomes its listener, and userRegistered or userRegistrationFailed gives the
 * softphone its final answer. A non-null heldResponse marks this waiting phase, and the destructor
 * reads it to know whether a listener has to be withdrawn.
 */
#include "sip/TunnelRegistrationTransaction.h"
#include "sip/DumpSip.h"

#include "sip/CProxy.h"
#include "sip/RegistrationTable.h"
#include "sip/SipUtils.h"
#include "sip/TunnelRegistration.h"
#include "sipstack/Log.h"
#include "sipstack/SipMessage.h"
#include "util/NumberFormat.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

const char* const TunnelRegistrationTransaction::CLASSNAME = "TunnelRegistrationTransaction";

namespace {
// The tunnel server's frames separate their fields with it.
const char* const FIELD_SEPARATOR = ";;";
} // namespace

TunnelRegistrationTransaction::TunnelRegistrationTransaction(std::unique_ptr<sipstack::SipMessage> request,
                                                             CProxy& proxy, ProxySettings settings,
                                                             RegistrationTable* registrations)
    : TunnelProxyTransaction(std::move(request), proxy, std::move(settings), registrations, false)
{
}

TunnelRegistrationTransaction::~TunnelRegistrationTransaction()
{
    // Ended while the tunnel server still had to answer: the user's registration may have left
    // the table meanwhile, so every registration forgets this listener.
    if (heldResponse != nullptr) {
        registrationTable().forgetListener(this);
    }
}

// registering is empty until processRequest has parsed the request, so a text made before that
// ends in an empty user id.
std::string TunnelRegistrationTransaction::toString() const
{
    const bool unregistering = registering.has_value() && registering->expires == 0;
    return std::string(CLASSNAME) + " for " + (unregistering ? "un" : "") +
           "registration: " + (registering.has_value() ? registering->userId : std::string());
}

void TunnelRegistrationTransaction::processRequest()
{
    sendTrying();
    // Has to come before acceptable(), which dereferences registering. A request refused there
    // goes no further.
    registering.emplace(*request);
    if (acceptable()) {
        SipProxyTransaction::processRequest();
    }
}

bool TunnelRegistrationTransaction::acceptable()
{
    const RegistrationRequest& asked = *registering;
    // Set ahead of the checks so that each refusing return leaves the transaction done; a request
    // that passes them all clears it again at the end.
    done = true;
    // The wildcard Contact stands for all contacts of a user and makes sense only for removing
    // them: with expires 0 it passes, with 3600 it gets a 484.
    if (asked.hasContact && asked.contact.isAllContacts() && asked.expires != 0) {
        VDC_TRACE(TGroup::SIP, TLevel::WARNING, "processRequest", logId,
                  "Not accepting Registration with all contacts " + sipstack::Log::oneLine(asked.contact.toString()));
        reject(484, std::string());
        return false;
    }
    // An id holding the separator would read as two fields in a frame: "bob;x" passes, while in
    // "bob;;x" the separator is found at index 3 and the answer is 403.
    if (asked.userId.find(FIELD_SEPARATOR) != std::string::npos) {
        VDC_TRACE(TGroup::SIP, TLevel::WARNING, "processRequest", logId,
                  "Not accepting a user id the tunnel server could not tell apart: " +
                      sipstack::Log::oneLine(asked.userId));
        reject(403, std::string());
        return false;
    }
    const RegistrationTable& table = registrationTable();
    if (asked.overUserLimit(table, settings.maxUsers)) {
        VDC_TRACE(TGroup::SIP, TLevel::WARNING, "processRequest", logId,
                  "Already got " + n2s(table.size()) + " registrations, not accepting another from " +
                      sipstack::Log::oneLine(asked.userId));
        rejectWithWarning(503, RegistrationRequest::limitText(settings.maxUsers));
        return false;
    }
    // Comes after the limit check, so a refused user is not marked as arriving. An unregistration
    // or a user already in the table gets no mark.
    if (asked.expires != 0 && !table.contains(asked.userId)) {
        arriving.emplace(registrationTable(), asked.userId);
    }
    done = false;
    return true;
}

void TunnelRegistrationTransaction::formatRequest(sipstack::SipMessage& message)
{
    TunnelProxyTransaction::formatRequest(message);
    std::vector<sipstack::NameAddr> contacts = message.contacts();
    // contacts is a copy, so the change counts only once setContacts writes it back. The first
    // contact alone gets the tag, and an unregistration gets none.
    if (settings.iceEnabled && registering.has_value() && registering->expires != 0 && !contacts.empty()) {
        contacts.front().setParam(SipUtils::IceOptionTag);
        message.setContacts(contacts);
    }
}

void TunnelRegistrationTransaction::formatResponse(sipstack::SipMessage& response)
{
    TunnelProxyTransaction::formatResponse(response);
    if (registering.has_value()) {
        registering->fillContactExpires(response);
    }
}

void TunnelRegistrationTransaction::processResponse(std::unique_ptr<sipstack::SipMessage> response)
{
    // A final answer leaves the user in the table or out of it: either way no longer arriving.
    const bool finalAnswer = response != nullptr && response->statusCode() >= 200;
    // The status had to be read before this call, which takes the response away.
    takeResponse(std::move(response));
    if (finalAnswer) {
        arriving.reset();
    }
}

void TunnelRegistrationTransaction::takeResponse(std::unique_ptr<sipstack::SipMessage> response)
{
    if (!registering.has_value()) {
        TunnelProxyTransaction::processResponse(std::move(response));
        return;
    }
    if (heldResponse != nullptr) {
        // The registrar has spoken; until the tunnel server has too, the softphone hears nothing.
        VDC_TRACE(TGroup::SIP, TLevel::WARNING, "processResponse", logId,
                  "Dropping an answer that came while the tunnel server registers the user: " +
                      SipUtils::brief(*response));
        return;
    }
    const RegistrationRequest& asked = *registering;
    const unsigned granted = asked.grantedExpiry(*response);
    // Both ends must want the registration: a non-zero expiry was asked for and at least one
    // second granted. Otherwise, as with expires 0 or a grant of 0, the user's entry is ended. The
    // answer still goes to the softphone, unless registerOnTunnel has kept or replaced it.
    if (asked.expires != 0 && granted >= 1) {
        if (asked.usableContact()) {
            dropDirectRegistrationWhenForced();
            if (response->statusCode() == 200 && registerOnTunnel(response, granted)) {
                return;
            }
        }
    } else if (UdpRegistration* registration = registrationTable().get(asked.userId)) {
        registration->unregisterUser();
    }
    if (response != nullptr) {
        TunnelProxyTransaction::processResponse(std::move(response));
    }
}

// With no call up, unregisterUser takes a direct registration out of the table at once, so
// registerOnTunnel finds no entry and creates a tunnelled one. Left in place, the entry would
// merely be refreshed and stay direct. A user with a call up is spared, since unregistering forces
// calls down.
void TunnelRegistrationTransaction::dropDirectRegistrationWhenForced()
{
    UdpRegistration* registration = registrationTable().get(registering->userId);
    if (registration == nullptr || registration->isTunneled() || registration->getNumberOfCalls() != 0 ||
        !settings.tunnelForced) {
        return;
    }
    VDC_TRACE(TGroup::SIP, TLevel::INFO, "processResponse", logId,
              sipstack::Log::oneLine(registering->userId) +
                  " had UDP registration with tunnelmode always, clearing to re-register on tunnel.");
    registration->unregisterUser();
}

bool TunnelRegistrationTransaction::registerOnTunnel(std::unique_ptr<sipstack::SipMessage>& response, unsigned granted)
{
    const RegistrationRequest& asked = *registering;
    RegistrationTable& table = registrationTable();
    // A user already in the table is refreshed, and false lets the 200 go on to the softphone
    // without waiting for a listener call.
    if (UdpRegistration* registration = table.get(asked.userId)) {
        registration->reregister(asked.contact, static_cast<int>(granted));
        registration->setFlow(asked.flow);
        return false;
    }
    UdpRegistration* registration = table.create(asked.userId, asked.contact, granted, true, fromStunSupportingHost());
    if (registration == nullptr) {
        // The true returned here means the answer is used up, not kept: a 500 replaces the 200,
        // and takeResponse must not go on with the emptied pointer.
        response.reset();
        done = true;
        stopAnswerTimer();
        reject(500, "Got no registration from tunnel system!");
        return true;
    }
    registration->setFlow(asked.flow);
    // Held before registerUser names this object as listener: userRegistered passes on what is
    // stored here, and the destructor needs it to withdraw the listener.
    heldResponse = std::move(response);
    // The tunnel server's own time-out bounds the wait from here.
    stopAnswerTimer();
    registration->registerUser(asked.clientName, this);
    registration->startRegistrationTimer(static_cast<int>(granted));
    return true;
}

void TunnelRegistrationTransaction::userRegistered()
{
    VDC_TRACE(TGroup::SIP, TLevel::INFO, "userRegistered", logId,
              "Good, " + sipstack::Log::oneLine(registering->userId) + " is registered in tunnel. Passing on OK.");
    // Moving the answer out empties heldResponse, so the destructor has no listener left to
    // withdraw. The base method is named outright because this class's own processResponse would
    // run the 200 through takeResponse a second time.
    std::unique_ptr<sipstack::SipMessage> answer = std::move(heldResponse);
    ProxyClientTransaction::processResponse(std::move(answer));
    finishNow();
}

void TunnelRegistrationTransaction::userRegistrationFailed(const std::string& text)
{
    VDC_TRACE(TGroup::SIP, TLevel::WARNING, "userRegistraionFailed", logId,
              "Failed registering on system after 200 OK from registrar: " + sipstack::Log::oneLine(text));
    // The registrar's 200 is given up, and the softphone gets a 500 with the tunnel server's text
    // instead.
    heldResponse.reset();
    reject(500, text);
    finishNow();
}
