/*
 * Ties a proxy transaction to a call that may be deleted first. The call pointer is read only
 * through liveCall, which tests a weak token obtained from the call. Messages find their call
 * through the registration table, and replay and releaseFromCall may delete the transaction
 * itself, so their callers must not touch it afterwards.
 */
#include "sip/call/CallTransaction.h"

#include "sip/RegistrationTable.h"
#include "sip/UdpRegistration.h"
#include "sip/call/Call.h"
#include "sipstack/SipMessage.h"

CallTransaction::CallTransaction(RegistrationTable* table, bool fromServer, Call* call)
    : table(table),
      fromServer(fromServer)
{
    // The call pointer is still unset here. The default token counts as expired, so setCall sees
    // no previous call and never reads it.
    setCall(call);
}

CallTransaction::~CallTransaction()
{
    if (Call* current = liveCall()) {
        current->forgetTransaction(this);
    }
}

Call* CallTransaction::liveCall() const
{
    return callAlive.expired() ? nullptr : call;
}

// A call that is left must not keep the transaction.
void CallTransaction::setCall(Call* newCall)
{
    Call* previous = liveCall();
    if (previous != nullptr && previous != newCall) {
        previous->forgetInviteHandler(asInviteHandler());
        previous->forgetTransaction(this);
    }
    call = newCall;
    callAlive = newCall != nullptr ? newCall->lifeToken() : std::weak_ptr<const bool>();
}

namespace {
// Where a response from the local client says its sender is: the Contact, else the bottom Via.
UdpRegistration* clientRegistration(const RegistrationTable& table, const sipstack::SipMessage& response)
{
    const std::vector<sipstack::NameAddr> contacts = response.contacts();
    if (!contacts.empty()) {
        return table.getByContact(contacts.front().uri().getAor());
    }
    const sipstack::Via bottom = response.bottomVia();
    return table.getByContactAddress(bottom.sentHost(), bottom.sentPort());
}

std::string serverRouteAor(const sipstack::SipMessage& response)
{
    const std::vector<sipstack::NameAddr> recordRoutes = response.recordRoutes();
    return recordRoutes.empty() ? std::string() : recordRoutes.front().uri().getAor();
}
} // namespace

Call* CallTransaction::getCall(const sipstack::SipMessage& message) const
{
    UdpRegistration* registration = nullptr;
    if (message.isRequest()) {
        registration =
            fromServer ? table->findRegistrationDestinedTo(message) : table->findRegistrationRequestCameFrom(message);
    } else {
        // The local user is the To party of a request sent to the client and the From party of one
        // the client sent. The lookup tries the address with its port, then without, then the
        // contact or Record-Route.
        const sipstack::Uri user = fromServer ? message.to().uri() : message.from().uri();
        registration = table->get(user.getAor());
        if (registration == nullptr) {
            registration = table->get(user.getAorNoPort());
        }
        if (registration == nullptr) {
            registration = fromServer ? clientRegistration(*table, message)
                                      : table->getByContact(serverRouteAor(message));
        }
    }
    return registration != nullptr ? registration->getCall(message.callId(), false) : nullptr;
}

// A request from the called party travels towards the caller, and the other way round.
int CallTransaction::forwardingOffset() const
{
    Call* current = liveCall();
    if (current == nullptr) {
        return 0;
    }
    // True selects the direction towards the caller. If the local user is the caller, a request
    // from the server gives true == true, towards the caller; one from the client gives true ==
    // false, towards the called party.
    return static_cast<int>(current->getCSeqAddition(current->isLocalUserCaller() == fromServer));
}

bool CallTransaction::heldByCall() const
{
    const Call* current = liveCall();
    if (current == nullptr) {
        return false;
    }
    const InviteHandler* handler = asInviteHandler();
    // Without the null test, a transaction that is no invite handler would match a call that has
    // none set.
    return current->isCached(this) || (handler != nullptr && current->getInviteHandler() == handler);
}

void CallTransaction::replay()
{
    if (liveCall() == nullptr) {
        rejectOrphan();
    } else {
        reprocess();
    }
    // Checked after reprocessing, which may have filed the request, finished it or left it with
    // the call again. A finished transaction goes even if still filed.
    if (isFinished() || (!isFiled() && !heldByCall())) {
        delete this;
    }
}

void CallTransaction::releaseFromCall()
{
    // Detached first, so that the destructor finds no live call and does not call back into the
    // one letting go.
    setCall(nullptr);
    // The unanswered request is dealt with before the map is consulted; a filed transaction with
    // nothing to abandon lives on there.
    if (abandonUnanswered() || !isFiled()) {
        delete this;
    }
}
