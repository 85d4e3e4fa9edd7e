/*
 * Gives the process one place to reach the parts of the running engine. An engine is attached and
 * detached through an atomic pointer that does not own it, and the getters forward to whichever
 * engine is attached at that moment. Without one they return null or a fixed default.
 */
#include "sdk/core/Subsystems.h"

std::atomic<Subsystems::Engine*> Subsystems::engine{nullptr};

void Subsystems::attach(Engine* e)
{
    engine.store(e);
}

void Subsystems::detach(Engine* e)
{
    Engine* expected = e;
    // Clears the pointer only if it still holds this engine, so a late detach does not remove a
    // newer one.
    engine.compare_exchange_strong(expected, nullptr);
}

namespace {

template <class T>
T* ask(Subsystems::Engine* e, T* (Subsystems::Engine::*member)() const)
{
    return e != nullptr ? (e->*member)() : nullptr;
}

} // namespace

Config* Subsystems::getConfig()
{
    return ask(engine.load(), &Engine::getConfig);
}

UdpPortManager* Subsystems::getUdpPortManager()
{
    return ask(engine.load(), &Engine::getUdpPortManager);
}

LogHandler* Subsystems::getLogHandler()
{
    return ask(engine.load(), &Engine::getLogHandler);
}

TunnelMgr* Subsystems::getTunnelMgr()
{
    return ask(engine.load(), &Engine::getTunnelMgr);
}

SignalHandler* Subsystems::getSignalHandler()
{
    return ask(engine.load(), &Engine::getSignalHandler);
}

SipManager* Subsystems::getSipMgr()
{
    return ask(engine.load(), &Engine::getSipMgr);
}

StunManager* Subsystems::getStunMgr()
{
    return ask(engine.load(), &Engine::getStunMgr);
}

EventManager* Subsystems::getEventMgr()
{
    return ask(engine.load(), &Engine::getEventMgr);
}

Commands* Subsystems::getCommandHandler()
{
    return ask(engine.load(), &Engine::getCommandHandler);
}

bool Subsystems::isLockedClient()
{
    // Loaded once, so the null check and the call see the same pointer even if detach() runs
    // between them.
    Engine* e = engine.load();
    // No engine counts as locked.
    return e == nullptr || e->isLocked();
}

std::string Subsystems::getActiveLocalAddress()
{
    Engine* e = engine.load();
    return e != nullptr ? e->getActiveLocalAddress() : std::string();
}

int Subsystems::shutdown(int exitCode)
{
    Engine* e = engine.load();
    // Without an engine the result is 0, whatever exit code was passed.
    return e != nullptr ? e->stopEngine(exitCode) : 0;
}
