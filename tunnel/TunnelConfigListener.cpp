/*
 * Carries changed settings into the running tunnel: the constructor registers the object with the
 * configuration store, and each change notice re-reads the settings before it asks the tunnel
 * manager to reconnect, so that the new connection finds the new values.
 */
#include "tunnel/TunnelConfigListener.h"

#include "sdk/core/Config.h"
#include "sdk/core/Subsystems.h"
#include "tunnel/TunnelMgr.h"
#include "tunnel/base/TunnelConfig.h"
#include "util/NumberFormat.h"
#include "util/TraceFunctor.h"

#include <string>

const char* const TunnelConfigListener::CLASSNAME = "TunnelConfigListenerImpl";

TunnelConfigListener::TunnelConfigListener() : config_(Subsystems::getConfig())
{
    if (config_ != nullptr)
        config_->addListener(this);
}

TunnelConfigListener::~TunnelConfigListener()
{
    close();
}

void TunnelConfigListener::close()
{
    if (config_ != nullptr)
        config_->removeListener(this);
    // Makes a repeated close() harmless: the destructor calls it again after an explicit one.
    config_ = nullptr;
}

void TunnelConfigListener::onConfigChanged(unsigned mask)
{
    TunnelConfig::ifc()->readConfig();
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "onConfigChanged",
              TunnelMgr::VD_TNL_MGR_LINE + " Tunnel-configuration has changed, will reconnect tunnel, params = " +
                  n2s(mask) + TunnelMgr::VD_TNL_MGR_LINE);
    if (TunnelMgr* manager = Subsystems::getTunnelMgr())
        manager->reconnectControlTunnel();
}
