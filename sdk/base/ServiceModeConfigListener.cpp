#include "sdk/base/ServiceModeConfigListener.h"

#include "sdk/base/Config.h"
#include "sdk/base/Subsystems.h"
#include "sdk/base/TessaronClient.h"
#include "util/TraceFunctor.h"

using Trace = TraceFunctor<TraceWrapper>;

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
        Trace::log(name, "onConfigChanged", banner(" Service mode has changed to LOCKED"));
        client->stopSubsystems();
    } else {
        Trace::log(name, "onConfigChanged", banner(" Service mode has changed to UNLOCKED"));
        client->probeActiveLocalAddress();
        Trace::log(name, "onConfigChanged", "Active local-address = " + client->getActiveLocalAddress());
        client->startSubsystems();
    }
}
