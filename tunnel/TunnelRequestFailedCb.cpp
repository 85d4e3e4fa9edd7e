/*
 * Queues failure notices and follow-up work, and runs both from a later reactor pass.
 * notifyLater() and afterNotices() fill two lists and schedule the same pass. notify() empties the
 * notices first and starts the follow-up work only when no new notice was added meanwhile.
 */
#include "tunnel/TunnelRequestFailedCb.h"

#include "tunnel/ConnectUsersHandler.h"
#include "tunnel/DisconnectUsersHandler.h"
#include "tunnel/JoinLegHandler.h"
#include "tunnel/RegResListenerHandler.h"
#include "tunnel/RegisterUserHandler.h"
#include "tunnel/ReleaseLegHandler.h"
#include "tunnel/ReserveLegHandler.h"
#include "tunnel/UnregResListenerHandler.h"
#include "tunnel/UnregisterUserHandler.h"
#include "util/TraceFunctor.h"

const char* const TunnelRequestFailedCb::CLASSNAME = "tunnelRequestFailedCb";

TunnelRequestFailedCb::TunnelRequestFailedCb()
    : notify_(
          nullptr, [this] { notify(); }, "TunnelRequestFailedCb.Notify")
{
}

// Stores the handler's handle instead of the bare pointer, so that notify() can see whether the
// handler still exists when its turn comes.
void TunnelRequestFailedCb::notifyLater(ResponseHandler* handler, std::string error)
{
    if (handler == nullptr)
        return;
    notices_.emplace_back(handler->handle(), std::move(error));
    notify_.schedule();
}

// Follow-up work may free objects, so it runs even now; the notices still queued are dropped.
TunnelRequestFailedCb::~TunnelRequestFailedCb()
{
    runAfterwards();
}

void TunnelRequestFailedCb::afterNotices(std::function<void()> work)
{
    afterwards_.push_back(std::move(work));
    notify_.schedule();
}

void TunnelRequestFailedCb::notify()
{
    // A handler told here may send again and so add notices for the next pass.
    std::vector<std::pair<ResponseHandler::Handle, std::string>> due;
    // Swapping leaves notices_ empty, so a handler that calls notifyLater() does not change the
    // list being walked.
    due.swap(notices_);
    for (const auto& [handle, error] : due) {
        // Looked up just before each call, since a handler told earlier in this loop may have
        // destroyed a later one.
        ResponseHandler* handler = *handle;
        if (handler == nullptr)
            continue;
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "onTimeout", "Notifying callback that the tunnel-request failed");
        if (!tellFailure(handler, error))
            VDC_TRACE(TGroup::TUNNEL, TLevel::SEVERE, "onTimeout", "ERROR: UNKNOWN CALLBACK TYPE");
    }
    // If a handler queued a new notice, notifyLater() has already scheduled another pass, and the
    // follow-up work waits for that one.
    if (notices_.empty())
        runAfterwards();
}

void TunnelRequestFailedCb::runAfterwards()
{
    // Swapped out for the same reason as the notices: work that calls afterNotices() adds to the
    // emptied list and schedules its own pass.
    std::vector<std::function<void()>> due;
    due.swap(afterwards_);
    for (const std::function<void()>& work : due)
        work();
}

// The static_cast has no runtime check, so a handler's kind query must answer true only if the
// object really is of the class cast to. The first kind that matches wins.
bool TunnelRequestFailedCb::tellFailure(ResponseHandler* h, const std::string& error)
{
    if (h->isRegistrationRequest())
        static_cast<RegisterUserHandler*>(h)->registerUserFailed(error);
    else if (h->isUnregistrationRequest())
        static_cast<UnregisterUserHandler*>(h)->unregisterUserFailed(error);
    else if (h->isConnectUsersRequest())
        static_cast<ConnectUsersHandler*>(h)->connectUsersFailed(error);
    else if (h->isDisconnectUsersRequest())
        static_cast<DisconnectUsersHandler*>(h)->disconnectUsersFailed(error);
    else if (h->isReserveLegRequest())
        static_cast<ReserveLegHandler*>(h)->reserveLegFailed(error);
    else if (h->isJoinLegRequest())
        static_cast<JoinLegHandler*>(h)->joinLegFailed(error);
    else if (h->isReleaseLegRequest())
        static_cast<ReleaseLegHandler*>(h)->releaseLegFailed(error);
    else if (h->isRegResListenerRequest())
        static_cast<RegResListenerHandler*>(h)->regResListenerFailed(error);
    else if (h->isUnregResListenerRequest())
        static_cast<UnregResListenerHandler*>(h)->unregResListenerFailed(error);
    else
        return false;
    return true;
}
