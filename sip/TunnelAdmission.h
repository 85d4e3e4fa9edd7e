#pragma once

#include "tunnel/ControlTunnel.h"

class RegistrationTable;

namespace sipstack {
class SipMessage;
} // namespace sipstack

// Which new requests still go into a congested control tunnel. The tunnel's backlog is shared by
// everyone the proxy forwards for, so strangers together may only fill its first quarter, the
// registered softphones' new requests its first half; the rest stays for the softphones' dialogs,
// for answers and for the service's own traffic, which no mark stops (a message that does not fit
// at all is refused by the tunnel and fails alone). The tunnel is never dropped to shed load.
class TunnelAdmission {
public:
    enum class Sender {
        STRANGER,  // no registration's flow, whatever its From says
        SOFTPHONE, // a registered softphone on the flow of its registration
        DIALOG,    // the same, inside a dialog (its To carries a tag)
    };

    // Whose the request is, by the flow the stack read it from.
    static Sender senderOf(const sipstack::SipMessage& request, const RegistrationTable& registrations);
    // Whether a new request of the sender may still go into a tunnel whose backlog holds so much;
    // a backlog without a limit admits everything.
    [[nodiscard]] static bool admits(Sender sender, const ControlTunnel::Backlog& backlog);
    static const char* nameOf(Sender sender);
};
