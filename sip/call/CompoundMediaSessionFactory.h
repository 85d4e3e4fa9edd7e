#pragma once

#include <string>

class CompoundMediaSessionOwner;
class MediaSession;
class Registration;
class UdpSocket;

// The ICE session of a stream, not yet initialised; a plain call passes no registration and no
// sockets. Null while the engine is built without ICE sessions.
MediaSession* CreateCompoundMediaSession(Registration* registration, const std::string& mediaName,
                                         CompoundMediaSessionOwner* owner, const std::string& callId, unsigned kbps,
                                         bool multi, UdpSocket* rtp, UdpSocket* rtcp);
