#include "sdk/core/UdpPortManager.h"

#include "net/UdpSocket.h"
#include "sdk/core/LentUdpSocket.h"
#include "sdk/core/Config.h"
#include "sdk/core/Subsystems.h"
#include "sdk/core/UdpPortLedger.h"
#include "util/NumberFormat.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

#include <optional>
#include <string>
#include <vector>

const char* const UdpPortManager::CLASSNAME = "UdpPortManager";

UdpPortManager::UdpPortManager()
    : UdpPortManager(Subsystems::getConfig()->getUdpPortRangeStart(), Subsystems::getConfig()->getUdpPortRangeSize())
{
}

UdpPortManager::UdpPortManager(int rangeStart, int rangeSize)
    : rangeStart(rangeStart),
      rangeSize(rangeSize),
      ledger(std::make_shared<UdpPortLedger>(rangeStart, rangeSize))
{
    VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "init",
              "UDP port range is " + n2s(rangeStart) + " - " + n2s(rangeStart + rangeSize));
}

UdpSocket* UdpPortManager::openSocket(int port, const std::string& localAddress)
{
    // A port outside 1..65535 (from a hand-edited range) cannot be bound anyway.
    if (port < 1 || port > 65535) {
        return nullptr;
    }
    auto* socket = new LentUdpSocket(port, ledger);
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
    std::vector<int> failed;
    for (int attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
        const std::optional<int> port = ledger->pickSingle(failed);
        if (!port) {
            warnExhausted("getUdpSocket", attempt, true);
            return false;
        }
        if (UdpSocket* opened = openSocket(*port, std::string())) {
            *socket = opened;
            return true;
        }
        failed.push_back(*port);
    }
    warnExhausted("getUdpSocket", MAX_ATTEMPTS, false);
    return false;
}

bool UdpPortManager::getConsecutiveUdpSockets(UdpSocket** rtp, UdpSocket** rtcp)
{
    return getConsecutiveUdpSockets(rtp, rtcp, std::string());
}

bool UdpPortManager::getConsecutiveUdpSockets(UdpSocket** rtp, UdpSocket** rtcp, const std::string& localAddress)
{
    std::vector<int> failed;
    for (int attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
        const std::optional<int> port = ledger->pickPair(failed);
        if (!port) {
            warnExhausted("getConsecutiveUdpSockets", attempt, true);
            return false;
        }
        failed.push_back(*port);
        UdpSocket* first = openSocket(*port, localAddress);
        if (first == nullptr) {
            continue;
        }
        UdpSocket* second = openSocket(*port + 1, localAddress);
        if (second == nullptr) {
            delete first;
            continue;
        }
        *rtp = first;
        *rtcp = second;
        return true;
    }
    warnExhausted("getConsecutiveUdpSockets", MAX_ATTEMPTS, false);
    return false;
}

void UdpPortManager::warnExhausted(const char* method, int attempts, bool full) const
{
    const std::string what = std::string(method) == "getUdpSocket" ? "socket" : "sockets";
    VDC_TRACE(TGroup::UDP, TLevel::WARNING, method,
              full ? "No free UDP port left in " + n2s(rangeStart) + " - " + n2s(rangeStart + rangeSize) + " after " +
                         n2s(attempts) + " attempts! Returning false."
                   : "Failed retrieving UDP " + what + " after " + n2s(attempts) + " attempts! Returning false.");
}
