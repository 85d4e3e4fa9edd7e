/*
 * Queues the ended call for deferred deletion under a fixed label.
 */
#include "sip/call/CallTerminator.h"

#include "sip/call/Call.h"
#include "sip/call/DeferredDelete.h"

void CallTerminator::start(Call* call, DeferredDelete& deletes)
{
    deletes.start(call, "UdpRegistration.terminator");
}
