/*
 * Compares the server's reported version with fixed gate versions and returns the resulting
 * switches.
 */
#include "sip/ServerVersionGates.h"

#include "util/StringUtil.h"
#include "util/Utils.h"

ServerVersionGates ServerVersionGates::forVersion(const std::string& version)
{
    ServerVersionGates gates;
    if (version.empty() || StringUtil::startsWith(version, "?")) {
        // The defaults stand: ICE and STUN/TURN on, the port format unset.
        return gates;
    }
    gates.supportsIce = Utils::isVersionNewer(version, ICE_GATE);
    gates.supportsStunTurn = Utils::isVersionNewer(version, STUN_TURN_GATE);
    gates.oldRequestedPortFormat = !Utils::isVersionNewer(version, REQUESTED_PORT_GATE);
    return gates;
}
