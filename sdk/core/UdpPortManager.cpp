/*
 * Opens UDP sockets by trial: it draws a random port, tries to open a socket on it and draws again
 * on failure, up to MAX_ATTEMPTS times. Single and pair requests share the same draw and the same
 * open step, over a range fixed at construction. Draws are independent, so a port that failed may
 * come up again.
 */
#include "sdk/core/UdpPortManager.h"

#include "net/UdpSocket.h"
#include "sdk/core/Config.h"
#include "sdk/core/Subsystems.h"
#include "util/NumberFormat.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"
#include "util/Utils.h"

const char* const UdpPortManager::CLASSNAME = "UdpPortManager";

// The engine's configuration must exist by now, since it is dereferenced without a check.
UdpPortManager::UdpPortManager()
    : UdpPortManager(Subsystems::getConfig()->getUdpPortRangeStart(), Subsystems::getConfig()->getUdpPortRangeSize())
{
}

UdpPortManager::UdpPortManager(int rangeStart, int rangeSize) : rangeStart(rangeStart), rangeSize(rangeSize)
{
    VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "init",
              "UDP port range is " + n2s(rangeStart) + " - " + n2s(rangeStart + rangeSize));
}

// Needs a positive rangeSize, which the callers' loops test first: a remainder by zero is
// undefined. 10000 with size 4 gives 10000 to 10003.
int UdpPortManager::pickPort() const
{
    return rangeStart + Utils::rand() % rangeSize;
}

UdpSocket* UdpPortManager::openSocket(int port, const std::string& localAddress)
{
    // A port outside 1..65535 (from a hand-edited range) cannot be bound anyway.
    if (port < 1 || port > 65535) {
        return nullptr;
    }
    auto* socket = new UdpSocket(nullptr, port, "", nullptr);
    if (!localAddress.empty()) {
        socket->setLocalAddr(InetAddr(static_cast<unsigned short>(port), localAddress.c_str()));
    }
    if (socket->open(false)) {
        return socket;
    }
    delete socket;
    return nullptr;
}

bool UdpPortManager::getUdpSocket(UdpSocket** socket)
{
    // A range read from a hand-edited file may be empty: fail the request, not the process.
    for (int attempt = 0; rangeSize > 0 && attempt < MAX_ATTEMPTS; ++attempt) {
        if (UdpSocket* opened = openSocket(pickPort())) {
            *socket = opened;
            return true;
        }
    }
    VDC_TRACE(TGroup::UDP, TLevel::WARNING, "getUdpSocket",
              "Failed retrieving UDP socket after " + n2s(MAX_ATTEMPTS) + " attempts! Returning false.");
    return false;
}

bool UdpPortManager::getConsecutiveUdpSockets(UdpSocket** rtp, UdpSocket** rtcp)
{
    return getConsecutiveUdpSockets(rtp, rtcp, std::string());
}

bool UdpPortManager::getConsecutiveUdpSockets(UdpSocket** rtp, UdpSocket** rtcp, const std::string& localAddress)
{
    for (int attempt = 0; rangeSize > 0 && attempt < MAX_ATTEMPTS; ++attempt) {
        int port = pickPort();
        // Rounding up can leave the range: with 10000 and size 4, a drawn 10003 leads to 10004 and
        // 10005.
        if (port % 2 != 0) {
            ++port; // RTP takes the even port
        }
        UdpSocket* first = openSocket(port, localAddress);
        if (first == nullptr) {
            continue;
        }
        UdpSocket* second = openSocket(port + 1, localAddress);
        if (second == nullptr) {
            // The first socket is still owned here and would leak whenever its neighbour is taken.
            delete first;
            continue;
        }
        *rtp = first;
        *rtcp = second;
        return true;
    }
    VDC_TRACE(TGroup::UDP, TLevel::WARNING, "getConsecutiveUdpSockets",
              "Failed retrieving UDP sockets after " + n2s(MAX_ATTEMPTS) + " attempts! Returning false.");
    return false;
}
