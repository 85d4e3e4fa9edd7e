#pragma once

#include <memory>
#include <string>

class UdpPortLedger;
class UdpSocket;

// Hands out UDP sockets on random local ports of the configured range, one at a time or as an
// RTP/RTCP pair on an even port and the one after it. It picks among the ports its sockets do
// not hold (a socket gives its port back when deleted, also after the manager went), so a
// nearly full range costs no failed binds and a full one fails at once; a port another program
// holds fails to bind and another is tried. Engine thread only; one per run of the engine
// thread, reached through Subsystems::getUdpPortManager.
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

protected:
    // The socket on the port (of that local address; empty: every address), open; null when it
    // does not bind. Every bind goes through here.
    virtual UdpSocket* openSocket(int port, const std::string& localAddress);

private:
    void warnExhausted(const char* method, int attempts, bool full) const;

    int rangeStart;
    int rangeSize;
    std::shared_ptr<UdpPortLedger> ledger;
};
