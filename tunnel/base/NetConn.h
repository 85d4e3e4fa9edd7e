#pragma once

#include "net/EncryptionMode.h"

#include <memory>
#include <string>

class InetAddr;
class NetConnector;

// Makes the connectors that open the raw connection of a tunnel connect attempt.
class NetConn {
public:
    // Plain TCP.
    static std::unique_ptr<NetConnector> createTcp(std::string name);
    // TLS. handshakeNow: the handshake runs as soon as TCP stands and the connection is handed
    // over after it; otherwise it is handed over in its clear phase (for a proxy CONNECT) and the
    // handshake waits for startHandshake. serverName is the host the server's certificate must
    // name: the tunnel server's, also when TCP goes to a proxy; empty means the host connected to.
    // A handshake run before the hand-over that has not ended handshakeSeconds after TCP stood
    // ends the connect with TCP_LOST: a server that takes the connection and stays silent.
    static std::unique_ptr<NetConnector> createSsl(std::string name, bool handshakeNow, std::string serverName,
                                                   double handshakeSeconds);

    // The address to connect to: false for a port outside 1..65535, a name that does not
    // resolve or the unspecified address (either would reach this machine instead).
    static bool resolve(const std::string& host, int port, InetAddr& address);
    // The connectors' log line of a connect with these options.
    static std::string connectingText(int sendBufferSize, bool setTosBit, int maxConnectTime,
                                      EncryptionMode encryptionMode);
};
