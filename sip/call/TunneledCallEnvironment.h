#pragma once

#include <string>

class CompoundMediaSessionOwner;
class MediaSession;
class MediaSessionOwner;
class Registration;
class SameLanCallback;

// What a tunnelled call reaches besides a plain call's environment (CallEnvironment): whether UDP
// gets through, the tunnel-aware media-session factories (their legs are reserved on the user's
// tunnel-side registration) and the same-LAN probe. The engine's is engine(); tests give their
// own. Engine thread only.
class TunneledCallEnvironment {
public:
    virtual ~TunneledCallEnvironment() = default;

    [[nodiscard]] virtual bool isUdpSupported() const = 0;

    // New sessions, not yet initialised; the caller owns them until it closes them.
    virtual MediaSession* createTunneled(Registration* registration, const std::string& name, MediaSessionOwner* owner,
                                         const std::string& callId, unsigned kbps, bool multi) = 0;
    virtual MediaSession* createTunneledIce(Registration* registration, const std::string& name,
                                            CompoundMediaSessionOwner* owner, const std::string& callId,
                                            unsigned kbps, bool multi) = 0;
    virtual MediaSession* createDirect(Registration* registration, const std::string& name, MediaSessionOwner* owner,
                                       const std::string& callId) = 0;
    virtual MediaSession* createAppsharing(Registration* registration, MediaSessionOwner* owner,
                                           const std::string& name) = 0;

    // The callback hears once, maybe before this returns.
    virtual void probeSameLan(SameLanCallback* callback, const std::string& remoteUser, const std::string& address,
                              int port) = 0;
    // Withdraws the callback's pending probe, if any, without telling it.
    virtual void cancelProbe(SameLanCallback* callback) = 0;

    static TunneledCallEnvironment& engine();
};
