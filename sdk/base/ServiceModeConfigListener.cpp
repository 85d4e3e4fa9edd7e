/*
 * Reacts to a change of the client lock by stopping or starting the managers through
 * TessaronClient, and frames each change with a banner in the log. The new state is read from the
 * configuration, as the mask argument is not used.
 */
#include "sdk/base/ServiceModeConfigListener.h"

#include "sdk/base/TessaronClient.h"
#include "sdk/core/Config.h"
#include "sdk/core/Subsystems.h"
#include "util/TraceFunctor.h"

const char* const ServiceModeConfigListener::CLASSNAME = "VD.ServiceModeConfigListener";

namespace {

std::string banner(const std::string& text)
{
    const std::string stars(84, '*');
    return "\r\n" + stars + "\r\n" + text + "\r\n" + stars + "\r\n";
}

} // namespace

void ServiceModeConfigListener::onConfigChanged(unsigned int)
{
    // The mask is already limited to Client/locked by getConfigParamMask.
    TessaronClient* client = TessaronClient::instance();
    if (Subsystems::getConfig()->getClientLocked()) {
        VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "onConfigChanged", banner(" Service mode has changed to LOCKED"));
        client->stopSubsystems();
    } else {
        VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "onConfigChanged", banner(" Service mode has changed to UNLOCKED"));
        // The address found earlier may be out of date after a locked spell, so it is probed again
        // before the managers start.
        client->probeActiveLocalAddress();
        VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "onConfigChanged",
                  "Active local-address = " + client->getActiveLocalAddress());
        client->startSubsystems();
    }
}
