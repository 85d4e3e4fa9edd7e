#pragma once

#include <cstddef>
#include <string>

class ControlTunnelInfo;
class ControlTunnelListener;
class Registration;
class SipListener;
class SipListenerBinary;

// The engine's one signalling connection to the tunnel server, as its users see it. Owned by
// the tunnel manager. Engine thread only.
class ControlTunnel {
public:
    virtual ~ControlTunnel() = default;
    virtual bool isConnected() = 0;
    // Replaces any earlier listener; null clears it.
    virtual void setSipListener(SipListener* listener) = 0;
    virtual void setSipListenerBinary(SipListenerBinary* listener) = 0;
    // SIP text as SIP_REQUEST; false (and a log line) while the tunnel is not connected.
    virtual bool sendSipMsg(std::string callId, std::string text) = 0;
    // Raw SIP as SIP_MSG; false while the tunnel is not connected.
    virtual bool sendSipMsg(char* bytes, int length) = 0;
    // What the connection keeps unwritten while it is congested, and the most it keeps: a message
    // beyond that is refused (false from the sends above) and the tunnel stays up. {0, 0} without
    // a connection.
    struct Backlog {
        std::size_t bytes = 0;
        std::size_t limit = 0;
    };
    virtual Backlog getBacklog() = 0;
    virtual ControlTunnelInfo* getTunnelInfo() = 0;
    // The user's registration on the server; an older one of the same user is closed first.
    virtual Registration* createRegistration(std::string localUser) = 0;
    // The listener leaves; the last one to leave closes the tunnel (later, never inside the
    // tunnel's own call).
    virtual void removeListener(ControlTunnelListener* listener) = 0;
};
