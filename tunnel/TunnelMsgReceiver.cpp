/*
 * Dispatches a server command by its method name, field 1 of the split message, and writes each
 * step to the trace. One command reports failure and closes the control tunnel; another asks the
 * media tunnel of a given leg to open more TCP connections. A method name that matches no branch
 * is logged and otherwise ignored.
 */
#include "tunnel/TunnelMsgReceiver.h"

#include "sdk/core/ConnectError.h"
#include "sdk/core/Subsystems.h"
#include "tunnel/ControlTunnelImpl.h"
#include "tunnel/MediaTunnel.h"
#include "tunnel/TunnelMgr.h"
#include "util/NumberFormat.h"
#include "util/StringUtil.h"
#include "util/TraceFunctor.h"

#include <cstdlib>

const char* const TunnelMsgReceiver::CLASSNAME = "CT.TunnelMsgReceiver";

namespace {
const std::string OBJECT = "control";

// Returns a reference, never a copy, so the fallback has to be a static string that outlives the
// call. With the fields {"u1", "DisableClient"}, index 2 gives the empty text and the client is
// disabled without a reason.
const std::string& field(const std::vector<std::string>& fields, size_t index)
{
    static const std::string empty;
    return index < fields.size() ? fields[index] : empty;
}
} // namespace

void TunnelMsgReceiver::receive(const std::vector<std::string>& fields)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "receive", OBJECT, "Input = " + StringUtil::toString(fields, ","));
    const std::string& method = field(fields, 1);
    if (method == "displayUserMessage") {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "receive", OBJECT, "Cannot display " + field(fields, 3) + " in native");
    } else if (method == "DisableClient") {
        disableClient(field(fields, 2));
    } else if (method == "multiMeasurement") {
        multiMeasurement(field(fields, 0), field(fields, 2));
    } else {
        VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "receive", OBJECT, "Warning: Unknown method = " + method);
    }
}

// The application hears "failed" first, so that it does not go on showing "connected".
void TunnelMsgReceiver::disableClient(const std::string& reason)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "receive", OBJECT, "Disable client: " + reason);
    tunnel_->raiseStatusEvent(Event::FAILED, ConnectError::DISABLED_BY_ZRV);
    tunnel_->notifyListeners(false, ConnectError::DISABLED_BY_ZRV);
    tunnel_->close();
}

// The user id is only logged; the leg id selects the tunnel. atoi() turns text without leading
// digits into 0, so such a command looks up leg 0. Without a manager or a matching tunnel the
// command ends after the log line.
void TunnelMsgReceiver::multiMeasurement(const std::string& userId, const std::string& legId)
{
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "receive", OBJECT,
              "Media-tunnel multi-tcp message, userId = " + userId + ", legId = " + legId);
    TunnelMgr* manager = Subsystems::getTunnelMgr();
    MediaTunnel* media = manager != nullptr ? manager->getMediaTunnel(std::atoi(legId.c_str())) : nullptr;
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "receive", OBJECT, "Media-tunnel at " + n2s(static_cast<void*>(media)));
    if (media != nullptr)
        media->spawnMultiTcps();
}
