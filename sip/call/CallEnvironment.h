#pragma once

#include <string>

class CompoundMediaSessionOwner;
class MediaSession;
class MediaSessionOwner;
class StunClock;

// The settings a call decides by, read afresh for each decision.
struct CallSettings {
    bool alwaysTunnelMedia = false;
    bool iceEnabled = false;
    bool stunMediaEnabled = false;
    bool turnMediaEnabled = false;
    bool multiOnAudio = false;
    bool multiOnVideo = false;
    bool iceReInviteEnabled = false;
    // The ports media sessions take their sockets from; the engine's default until read.
    int udpPortRangeSize = 800;
};

// Everything a call reaches outside its dialog: the settings, the STUN verdicts, the clock of its
// timers and the media-session factories. The engine's is engine(); tests give their own, which
// record the sessions asked for and step time by hand. Engine thread only.
class CallEnvironment {
public:
    virtual ~CallEnvironment() = default;

    virtual CallSettings settings() const = 0;
    // The NAT type found by discovery (UdpNatType); 0 while unknown.
    virtual int natType() const = 0;
    // The text is exactly the public address NAT discovery found.
    [[nodiscard]] virtual bool isPublicAddress(const std::string& address) const = 0;
    [[nodiscard]] virtual bool isLockedClient() const = 0;
    virtual StunClock& clock() = 0;
    // A pseudo-random number for the re-INVITE retry's back-off.
    virtual int random() = 0;

    // New sessions, not yet initialised; the caller owns them until it closes them.
    virtual MediaSession* createDummy(const std::string& name, const std::string& transport) = 0;
    virtual MediaSession* createIce(const std::string& name, CompoundMediaSessionOwner* owner,
                                    const std::string& callId, unsigned kbps, bool multi) = 0;
    virtual MediaSession* createStunned(const std::string& name, MediaSessionOwner* owner,
                                        const std::string& callId) = 0;
    virtual MediaSession* createTurned(const std::string& name, MediaSessionOwner* owner,
                                       const std::string& callId) = 0;

    // The engine's: its configuration, STUN manager, reactor and factories.
    static CallEnvironment& engine();
};
