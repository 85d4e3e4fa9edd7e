#pragma once

#include <string>

class UdpSocket;

// Hands out UDP sockets on random local ports of the configured range, one at a time or as an
// RTP/RTCP pair on an even port and the one after it. It keeps no record of the ports in use:
// a taken port simply fails to bind and another is tried. Engine thread only; one per run of
// the engine thread, reached through Subsystems::getUdpPortManager.
class UdpPortManager {
public:
    static const char* const CLASSNAME;
    static constexpr int MAX_ATTEMPTS = 100;

    // Reads Net/udpPortRangeStart and Net/udpPortRangeSize once.
    UdpPortManager();
    UdpPortManager(int rangeStart, int rangeSize);
    virtual ~UdpPortManager() = default;
    UdpPortManager(const UdpPortManager&) = delete;
    UdpPortManager& operator=(const UdpPortManager&) = delete;

    // On success the caller owns the open socket(s): no listener yet, the default reactor.
    // On failure the out-arguments are not written.
    bool getUdpSocket(UdpSocket** socket);
    bool getConsecutiveUdpSockets(UdpSocket** rtp, UdpSocket** rtcp);
    // The pair bound to one local address (dotted); empty: every address.
    bool getConsecutiveUdpSockets(UdpSocket** rtp, UdpSocket** rtcp, const std::string& localAddress);

    int getRangeStart() const { return rangeStart; }
    int getRangeSize() const { return rangeSize; }

private:
    int pickPort() const;
    static UdpSocket* openSocket(int port, const std::string& localAddress = {});

    int rangeStart;
    int rangeSize;
};
