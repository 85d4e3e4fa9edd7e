/*
 * Forwards every query and media session request of a call to the engine's own environment, so a
 * test can derive from it and replace a single answer, such as the clock, while the rest behaves
 * as in the engine. It keeps no state: each call asks engine() again.
 */
#pragma once

#include "sip/call/CallEnvironment.h"

#include <string>

namespace proxiedsipp {

// The engine's environment, passed through; a test overrides what it changes.
class EngineLikeCallEnvironment : public CallEnvironment {
public:
    CallSettings settings() const override { return engine().settings(); }
    int natType() const override { return engine().natType(); }
    bool isPublicAddress(const std::string& address) const override { return engine().isPublicAddress(address); }
    bool isLockedClient() const override { return engine().isLockedClient(); }
    StunClock& clock() override { return engine().clock(); }
    int random() override { return engine().random(); }
    MediaSession* createDummy(const std::string& name, const std::string& transport) override
    {
        return engine().createDummy(name, transport);
    }
    MediaSession* createIce(const std::string& name, CompoundMediaSessionOwner* owner, const std::string& callId,
                            unsigned kbps, bool multi) override
    {
        return engine().createIce(name, owner, callId, kbps, multi);
    }
    // The engine's pointer is handed on as it is; an override may return a session of its own and
    // keep the pointer to look into it.
    MediaSession* createStunned(const std::string& name, MediaSessionOwner* owner, const std::string& callId) override
    {
        return engine().createStunned(name, owner, callId);
    }
    MediaSession* createTurned(const std::string& name, MediaSessionOwner* owner, const std::string& callId) override
    {
        return engine().createTurned(name, owner, callId);
    }
};

} // namespace proxiedsipp
