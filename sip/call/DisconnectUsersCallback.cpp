/*
 * Ends the callback object whichever way its request was answered: silently on success, after a
 * one-line warning on failure.
 */
#include "sip/call/DisconnectUsersCallback.h"

#include "sip/call/DeferredDelete.h"
#include "sipstack/Log.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

const char* const DisconnectUsersCallback::CLASSNAME = "TunneledCall:DisconnnectUsersCallback";

void DisconnectUsersCallback::disconnectUsersOk()
{
    holder.done(this);
}

void DisconnectUsersCallback::disconnectUsersFailed(std::string error)
{
    VDC_TRACE(TGroup::SIP, TLevel::WARNING, "disconnectUsersFailed",
              "Failed disconnecting? " + sipstack::Log::oneLine(error) + ". Well I'm done with this call anyway. ");
    // Comes after the trace because it deletes this object; no member may be used afterwards.
    holder.done(this);
}
