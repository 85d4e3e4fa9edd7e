#pragma once

#include <string>

class CompoundMediaSessionOwner;
class MediaSession;
class MediaSessionOwner;
class Registration;
class UdpSocket;

// The factories a call creates its media sessions with, one per kind. Each answers a new session
// that the caller owns until it closes it, not yet initialised (the caller calls init()); the
// sockets, when given, pass to the session, except for the STUN, TURN and for-ICE tunnelled kinds:
// there they are the ICE session's shared pair and stay its own. The calls pass no sockets and no
// for-ICE flag.

MediaSession* CreateDirectRtpSession(Registration* registration, const std::string& mediaName, MediaSessionOwner* owner,
                                     const std::string& callId, UdpSocket* rtp, UdpSocket* rtcp);
// Without sockets, a consecutive pair comes from the engine's UDP port manager, bound to the
// configured local address when there is one. The softphone is offered the address
// SoftphoneMediaAddress chooses, with the owner's SIP arrival address.
MediaSession* CreateTunneledRtpSession(Registration* registration, const std::string& mediaName,
                                       MediaSessionOwner* owner, const std::string& callId, unsigned kbps, bool multi,
                                       UdpSocket* rtp, UdpSocket* rtcp, bool forIce);
MediaSession* CreateStunnedRtpSession(const std::string& mediaName, MediaSessionOwner* owner, const std::string& callId,
                                      UdpSocket* rtp, UdpSocket* rtcp);
MediaSession* CreateTurnedRtpSession(const std::string& mediaName, MediaSessionOwner* owner, const std::string& callId,
                                     UdpSocket* rtp, UdpSocket* rtcp);
// The ICE session: a tessar sub-session with a registration, else maybe a TURN one.
MediaSession* CreateCompoundMediaSession(Registration* registration, const std::string& mediaName,
                                         CompoundMediaSessionOwner* owner, const std::string& callId, unsigned kbps,
                                         bool multi, UdpSocket* rtp, UdpSocket* rtcp);
MediaSession* CreateAppsharingSession(Registration* registration, MediaSessionOwner* owner,
                                      const std::string& mediaName);
// Transport "RTP/AVP" unless given.
MediaSession* CreateDummyMediaSession(const std::string& mediaName);
MediaSession* CreateDummyMediaSession(const std::string& mediaName, const std::string& transport);
