/*
 * Sorts new requests by sender and holds the tunnel's backlog against that sender's mark, so that
 * load turns strangers away first, softphones' new requests next, dialogs not at all.
 */
#include "sip/TunnelAdmission.h"

#include "sip/RegistrationTable.h"
#include "sipstack/SipMessage.h"

TunnelAdmission::Sender TunnelAdmission::senderOf(const sipstack::SipMessage& request,
                                                  const RegistrationTable& registrations)
{
    // The flow is looked up first: a To tag alone does not lift a stranger to DIALOG.
    if (registrations.findRegistrationOfFlow(request) == nullptr) {
        return Sender::STRANGER;
    }
    return request.to().hasParam("tag") ? Sender::DIALOG : Sender::SOFTPHONE;
}

bool TunnelAdmission::admits(Sender sender, const ControlTunnel::Backlog& backlog)
{
    // With a limit of 1000, strangers pass up to 249 and softphones up to 499; the request's own
    // size is not counted.
    switch (sender) {
    case Sender::STRANGER:
        return backlog.limit == 0 || backlog.bytes < backlog.limit / 4;
    case Sender::SOFTPHONE:
        return backlog.limit == 0 || backlog.bytes < backlog.limit / 2;
    case Sender::DIALOG:
        break;
    }
    return true;
}

const char* TunnelAdmission::nameOf(Sender sender)
{
    switch (sender) {
    case Sender::STRANGER:
        return "strangers";
    case Sender::SOFTPHONE:
        return "softphones";
    case Sender::DIALOG:
        break;
    }
    return "dialogs";
}
