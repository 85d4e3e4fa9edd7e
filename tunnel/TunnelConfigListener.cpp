#include "tunnel/TunnelConfigListener.h"

#include "sdk/core/Config.h"
#include "sdk/core/Subsystems.h"
#include "tunnel/TunnelMgr.h"
#include "tunnel/base/TunnelConfig.h"
#include "util/NumberFormat.h"
#include "util/TraceFunctor.h"

#include <string>

const char* const TunnelConfigListener::CLASSNAME = "TunnelConfigListenerImpl";

namespace {
const std::string BANNER = "\n" + std::string(138, '*') + "\n";
} // namespace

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
    config_ = nullptr;
}

void TunnelConfigListener::onConfigChanged(unsigned mask)
{
    TunnelConfig::ifc()->readConfig();
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "onConfigChanged",
              BANNER + " Tunnel-configuration has changed, will reconnect tunnel, params = " + n2s(mask) + BANNER);
    if (TunnelMgr* manager = Subsystems::getTunnelMgr())
        manager->reconnectControlTunnel();
}
