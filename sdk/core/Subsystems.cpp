#include "sdk/base/Subsystems.h"

#include "sdk/base/Commands.h"
#include "sdk/base/EventManager.h"
#include "sdk/base/ServiceModeConfigListener.h"
#include "sdk/base/SignalHandler.h"
#include "sdk/base/TessaronClient.h"
#include "sdk/base/UdpPortManager.h"
#include "util/LogHandler.h"
#include "util/Tracer.h"

Config* Subsystems::getConfig()
{
    return TessaronClient::instance()->config.get();
}

UdpPortManager* Subsystems::getUdpPortManager()
{
    return TessaronClient::instance()->udpPortManager.get();
}

LogHandler* Subsystems::getLogHandler()
{
    return TessaronClient::instance()->logHandler.get();
}

TunnelMgr* Subsystems::getTunnelMgr()
{
    return TessaronClient::instance()->tunnelMgr.get<TunnelMgr>();
}

SignalHandler* Subsystems::getSignalHandler()
{
    return TessaronClient::instance()->signalHandler.get();
}

SipManager* Subsystems::getSipMgr()
{
    return TessaronClient::instance()->sipMgr.get<SipManager>();
}

StunManager* Subsystems::getStunMgr()
{
    return TessaronClient::instance()->stunMgr.get<StunManager>();
}

EventManager* Subsystems::getEventMgr()
{
    return TessaronClient::instance()->eventMgr.get();
}

Commands* Subsystems::getCommandHandler()
{
    return TessaronClient::instance()->commandHandler.get();
}

bool Subsystems::isLockedClient()
{
    return !TessaronClient::instance()->mode.is(TessaronClient::SVM_UNLOCKED);
}

int Subsystems::shutdown(int exitCode)
{
    return TessaronClient::instance()->stopClient(exitCode);
}
