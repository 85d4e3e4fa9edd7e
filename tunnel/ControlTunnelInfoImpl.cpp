/*
 * Copies the handler's record into the snapshot by value, so later changes to the record show only
 * after another refill.
 */
#include "tunnel/ControlTunnelInfoImpl.h"

#include "tunnel/base/TunnelParam.h"
#include "util/NumberFormat.h"

void ControlTunnelInfoImpl::setParam(const TunnelParam* param, int localPort, bool hasUsers)
{
    zrvAddress_ = param->serverAddress + ":" + n2s(param->serverPort);
    localTunnelPort_ = localPort;
    // Provisional: getTunnelInfo() overwrites it with the tunnel's own status.
    connectStatusCode_ = param->tunnelConnectStatusCode;
    sipAddress_ = param->sipAddress;
    serverVersionId_ = param->serverVersionId;
    hasUsers_ = hasUsers;
}
