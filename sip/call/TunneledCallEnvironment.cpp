// The engine's side of the tunnelled calls' environment: a plain call's, plus the STUN manager's
// UDP verdict, the tunnel-aware media factories and the process-wide same-LAN probe.
#include "sip/call/TunneledCallEnvironment.h"

#include "media/CompoundMediaSessionOwner.h"
#include "media/MediaSessionFactory.h"
#include "sdk/core/Subsystems.h"
#include "stun/StunManager.h"
#include "tunnel/LanUtil.h"

namespace {
class EngineTunneledCallEnvironment : public TunneledCallEnvironment {
public:
    CallSettings settings() const override { return plain().settings(); }
    int natType() const override { return plain().natType(); }
    bool isPublicAddress(const std::string& address) const override { return plain().isPublicAddress(address); }
    bool isLockedClient() const override { return plain().isLockedClient(); }
    StunClock& clock() override { return plain().clock(); }
    int random() override { return plain().random(); }
    MediaSession* createDummy(const std::string& name, const std::string& transport) override
    {
        return plain().createDummy(name, transport);
    }
    MediaSession* createIce(const std::string& name, CompoundMediaSessionOwner* owner, const std::string& callId,
                            unsigned kbps, bool multi) override
    {
        return plain().createIce(name, owner, callId, kbps, multi);
    }
    MediaSession* createStunned(const std::string& name, MediaSessionOwner* owner, const std::string& callId) override
    {
        return plain().createStunned(name, owner, callId);
    }
    MediaSession* createTurned(const std::string& name, MediaSessionOwner* owner, const std::string& callId) override
    {
        return plain().createTurned(name, owner, callId);
    }

    bool isUdpSupported() const override
    {
        const StunManager* stun = Subsystems::getStunMgr();
        return stun != nullptr && stun->isUdpSupported();
    }
    MediaSession* createTunneled(Registration* registration, const std::string& name, MediaSessionOwner* owner,
                                 const std::string& callId, unsigned kbps, bool multi) override
    {
        return CreateTunneledRtpSession(registration, name, owner, callId, kbps, multi, nullptr, nullptr, false);
    }
    MediaSession* createTunneledIce(Registration* registration, const std::string& name,
                                    CompoundMediaSessionOwner* owner, const std::string& callId, unsigned kbps,
                                    bool multi) override
    {
        return CreateCompoundMediaSession(registration, name, owner, callId, kbps, multi, nullptr, nullptr);
    }
    MediaSession* createDirect(Registration* registration, const std::string& name, MediaSessionOwner* owner,
                               const std::string& callId) override
    {
        return CreateDirectRtpSession(registration, name, owner, callId, nullptr, nullptr);
    }
    MediaSession* createAppsharing(Registration* registration, MediaSessionOwner* owner,
                                   const std::string& name) override
    {
        return CreateAppsharingSession(registration, owner, name);
    }
    void probeSameLan(SameLanCallback* callback, const std::string& remoteUser, const std::string& address,
                      int port) override
    {
        LanUtil::isOnSameLan(callback, remoteUser, address, port);
    }
    void cancelProbe(SameLanCallback* callback) override { LanUtil::cancel(callback); }

private:
    static CallEnvironment& plain() { return CallEnvironment::engine(); }
};
} // namespace

TunneledCallEnvironment& TunneledCallEnvironment::engine()
{
    static EngineTunneledCallEnvironment environment;
    return environment;
}
