// The engine's side of the calls' environment: its configuration, STUN manager, reactor and
// media factories.
#include "sip/call/CallEnvironment.h"

#include "media/CompoundMediaSessionOwner.h"
#include "media/MediaSessionFactory.h"
#include "sdk/core/Config.h"
#include "sdk/core/Subsystems.h"
#include "stun/StunManager.h"
#include "stun/StunReactorClock.h"
#include "util/Utils.h"

namespace {
// Looks up the subsystems on each query instead of keeping pointers, so a configuration or STUN
// manager that appears or goes later is noticed at the next call. Each query has an answer for
// their absence.
class EngineCallEnvironment : public CallEnvironment {
public:
    CallSettings settings() const override
    {
        CallSettings s;
        // Without a configuration the settings go back as CallSettings initialises them.
        if (const Config* config = Subsystems::getConfig()) {
            s.alwaysTunnelMedia = config->getAlwaysTunnelMedia();
            s.iceEnabled = config->getIceEnabled();
            s.stunMediaEnabled = config->enableStunMedia();
            s.turnMediaEnabled = config->enableTurnMedia();
            s.multiOnAudio = config->getEnableMultiOnAudio();
            s.multiOnVideo = config->getEnableMultiOnVideo();
            s.iceReInviteEnabled = config->getIceReInviteEnabled();
            s.udpPortRangeSize = config->getUdpPortRangeSize();
        }
        return s;
    }
    int natType() const override
    {
        const StunManager* stun = Subsystems::getStunMgr();
        // 0 stands for the NAT type when there is no STUN manager, so a caller cannot tell that
        // case from a manager reporting 0.
        return stun != nullptr ? static_cast<int>(stun->getUdpNatType()) : 0;
    }
    bool isPublicAddress(const std::string& address) const override
    {
        const StunManager* stun = Subsystems::getStunMgr();
        // Without a STUN manager no address counts as public.
        return stun != nullptr && stun->isPublicAddress(address);
    }
    bool isLockedClient() const override { return Subsystems::isLockedClient(); }
    StunClock& clock() override { return reactorClock; }
    int random() override { return Utils::rand(); }

    MediaSession* createDummy(const std::string& name, const std::string& transport) override
    {
        return CreateDummyMediaSession(name, transport);
    }
    MediaSession* createIce(const std::string& name, CompoundMediaSessionOwner* owner, const std::string& callId,
                            unsigned kbps, bool multi) override
    {
        // The result may be null when the engine is built without ICE sessions, so the caller has
        // to check it.
        return CreateCompoundMediaSession(nullptr, name, owner, callId, kbps, multi, nullptr, nullptr);
    }
    MediaSession* createStunned(const std::string& name, MediaSessionOwner* owner, const std::string& callId) override
    {
        return CreateStunnedRtpSession(name, owner, callId, nullptr, nullptr);
    }
    MediaSession* createTurned(const std::string& name, MediaSessionOwner* owner, const std::string& callId) override
    {
        return CreateTurnedRtpSession(name, owner, callId, nullptr, nullptr);
    }

private:
    // Held by value: the reference clock() gives out stays good as long as this environment lives.
    StunReactorClock reactorClock;
};
} // namespace

CallEnvironment& CallEnvironment::engine()
{
    // Built on the first call and shared by all later ones. BasicInviteTransaction falls back on
    // it when the proxy has no environment of its own, and takes from it the random number behind
    // its Retry-After.
    static EngineCallEnvironment environment;
    return environment;
}
