#pragma once

#include <string>

class MediaSession;
class MediaSessionOwner;
class Registration;
class UdpSocket;

// The session kinds whose classes are not part of the engine yet (STUN, TURN, the tunnelled ICE
// sub-session): their factories ask the installed kinds, and answer null
// while none are installed. Tests install a recorder; each kind moves into its factory when it
// is built. Engine thread only.
class PendingSessionKinds {
public:
    virtual ~PendingSessionKinds() = default;

    virtual MediaSession* createTunneledRtpSessionForIce(Registration* registration, const std::string& mediaName,
                                                         MediaSessionOwner* owner, const std::string& callId,
                                                         unsigned kbps, bool multi, UdpSocket* rtp,
                                                         UdpSocket* rtcp) = 0;
    virtual MediaSession* createStunnedRtpSession(const std::string& mediaName, MediaSessionOwner* owner,
                                                  const std::string& callId, UdpSocket* rtp, UdpSocket* rtcp) = 0;
    virtual MediaSession* createTurnedRtpSession(const std::string& mediaName, MediaSessionOwner* owner,
                                                 const std::string& callId, UdpSocket* rtp, UdpSocket* rtcp) = 0;

    // Null uninstalls; the caller keeps ownership and uninstalls before it goes.
    static void install(PendingSessionKinds* kinds);
    static PendingSessionKinds* installed();
};
