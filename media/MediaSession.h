#pragma once

#include "media/AlternateMediaAddress.h"

#include <string>
#include <vector>

class CallEndReason;
class CompoundMediaSession;
class TimeValue;

// One media stream of a call (one SDP m-line), whatever carries it. The call creates a session
// through the factory of its kind, becomes its MediaSessionOwner, calls init() and drives it
// with the operations below; the session reports through the owner. Texts a kind has none of are
// empty. Engine thread only.
class MediaSession {
public:
    // The SDP transport of every RTP kind.
    static const std::string rtpAvpTransport;

    virtual ~MediaSession() = default;

    // Every session of a call answers true before the call passes its INVITE on.
    virtual bool isReserved() = 0;
    virtual const std::string& getMediaName() const = 0;
    virtual bool hadMediaBothWays() = 0;
    // A pending re-negotiation was abandoned.
    virtual void cancelModifications() = 0;
    virtual void init() = 0;
    // The close that follows is expected: later socket failures are not reported.
    virtual void prepareClose() = 0;
    // The softphone's media address from its SDP.
    virtual void setPeerAddress(const std::string& address, unsigned rtpPort, unsigned rtcpPort) = 0;
    // The remote party's media address from its SDP.
    virtual void setRemoteAddress(const std::string& address, unsigned rtpPort, unsigned rtcpPort);
    // True when the session changed its media as the SDP asks.
    [[nodiscard]] virtual bool modify(const std::string& sdp) = 0;
    virtual bool isActive() = 0;
    // Ends the session. Afterwards the call must not touch it: a session ends itself from here.
    // A session that reported mediaFailed ends itself already (MediaSessionOwner).
    virtual void close(CallEndReason* reason) = 0;
    virtual CallEndReason* getFailReason() = 0;
    // The INVITE transaction was acknowledged.
    virtual void ack() = 0;
    virtual unsigned getLocalMediaPort() = 0;
    virtual std::string getLocalMediaAddress() = 0;
    virtual std::string getPublicMediaAddress();
    virtual unsigned getPublicMediaPort();
    virtual unsigned getPublicMediaControlPort();
    // The kind's transport-method number (0 dummy, 3 relayed, 4 STUN, 5 TURN, 6 ICE, 8 tunnelled).
    virtual int getTransportMethod() = 0;
    virtual std::string getPeerAddress();
    virtual unsigned getPeerMediaPort();
    virtual unsigned getPeerMediaControlPort();
    // The SDP transport protocol of the m-line.
    virtual std::string getTransport() = 0;
    // The other side accepted the stream.
    virtual void accepted() = 0;
    virtual std::string getStunPassword() const;
    virtual void setPeersStunPassword(const std::string& password);
    virtual std::vector<AlternateMediaAddress> getAlternates() = 0;
    virtual void setPeersAlternates(const std::vector<AlternateMediaAddress>& alternates) = 0;
    // The kind's transport as people read it: "Direct", "Relayed", "Tunneled"…
    virtual std::string getMediaTransportMethod() = 0;
    // The same object seen as an ICE session; null for every other kind.
    virtual CompoundMediaSession* asCompoundMediaSession();

    // The average rate in kbit/s of `bytes` since `start`, counting whole seconds only: 0 when
    // start has no seconds or less than one whole second has passed.
    static float getLinkRate(unsigned bytes, const TimeValue& start);
    static float getLinkRate(unsigned bytes, const TimeValue& start, const TimeValue& now);
};
