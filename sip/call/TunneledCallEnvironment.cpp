// The engine's side of the tunnelled calls' environment: the STUN manager's UDP verdict, the tunnel-aware media factories and the process-wide same-LAN probe.
#include "sip/call/TunneledCallEnvironment.h"

#include "media/CompoundMediaSessionOwner.h"
#include "media/MediaSessionFactory.h"
#include "sdk/core/Subsystems.h"
#include "stun/StunManager.h"
#include "tunnel/LanUtil.h"

namespace {
// Holds no state of its own, so one shared instance can serve any number of calls.
class EngineTunneledCallEnvironment : public TunneledCallEnvironment {
public:
    bool isUdpSupported() const override
    {
        // With no STUN manager the answer is false, so UDP counts as blocked until a manager
        // exists and reports otherwise.
        const StunManager* stun = Subsystems::getStunMgr();
        return stun != nullptr && stun->isUdpSupported();
    }
    MediaSession* createTunneled(Registration* registration, const std::string& name, MediaSessionOwner* owner,
                                 const std::string& callId, unsigned kbps, bool multi) override
    {
        // The last three arguments are fixed here; the interface gives a call no way to set them.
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
        // Takes neither a bit rate nor the multi flag, unlike the two tunnelled kinds above.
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
    // The callback pointer is all that identifies a probe, so it must be the one given to
    // probeSameLan.
    void cancelProbe(SameLanCallback* callback) override { LanUtil::cancel(callback); }
};
} // namespace

// Built on the first call and kept until the process exits. Callers get a reference and must not
// delete it; a call may therefore hold it for its whole life.
TunneledCallEnvironment& TunneledCallEnvironment::engine()
{
    static EngineTunneledCallEnvironment environment;
    return environment;
}
