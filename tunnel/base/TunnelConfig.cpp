#include "tunnel/base/TunnelConfig.h"

#include "tunnel/base/TunnelConfigImpl.h"

#include <memory>

namespace {

// The one settings object of the process; engine thread only, like everything that reads it.
std::unique_ptr<TunnelConfig>& theSettings()
{
    static std::unique_ptr<TunnelConfig> settings;
    return settings;
}

} // namespace

TunnelConfig* TunnelConfig::ifc()
{
    std::unique_ptr<TunnelConfig>& settings = theSettings();
    if (!settings)
        settings = std::make_unique<TunnelConfigImpl>();
    return settings.get();
}

void TunnelConfig::cleanup()
{
    theSettings().reset();
}
