/*
 * Creates the TCP and TLS connectors behind the NetConnector interface, and holds the address
 * lookup and log text for a connect.
 */
#include "tunnel/base/NetConn.h"

#include "net/InetAddr.h"
#include "net/NetUtil.h"
#include "tunnel/base/MySslConnector.h"
#include "tunnel/base/MyTcpConnector.h"
#include "util/NumberFormat.h"

#include <vector>

namespace {
const int MAX_PORT = 65535;
} // namespace

std::unique_ptr<NetConnector> NetConn::createTcp(std::string name)
{
    return std::make_unique<MyTcpConnector>(std::move(name));
}

std::unique_ptr<NetConnector> NetConn::createSsl(std::string name, bool handshakeNow, std::string serverName,
                                                 double handshakeSeconds)
{
    return std::make_unique<MySslConnector>(std::move(name), handshakeNow, std::move(serverName), handshakeSeconds);
}

bool NetConn::resolve(const std::string& host, int port, InetAddr& address)
{
    // Checked before the lookup, so a hopeless request costs no name resolution, and the cast to
    // unsigned short below cannot cut the port.
    if (port < 1 || port > MAX_PORT || host.empty())
        return false;
    const std::vector<std::string> found = NetUtil::getIpAddressList(host.c_str(), nullptr);
    if (found.empty())
        return false;
    // Only the first address found is used; the others are not tried.
    address = InetAddr(static_cast<unsigned short>(port), found.front().c_str());
    return address.haddr() != INADDR_ANY;
}

std::string NetConn::connectingText(int sendBufferSize, bool setTosBit, int maxConnectTime,
                                    EncryptionMode encryptionMode)
{
    return "Connecting, sendBufferSize = " + n2s(sendBufferSize) + ", setTosBit = " + (setTosBit ? "true" : "false") +
           ", maxConnectTime = " + n2s(maxConnectTime) + ", encryptionMode = " + n2s(encryptionMode);
}
