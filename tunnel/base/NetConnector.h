#pragma once

#include "net/EncryptionMode.h"

#include <string>

class TunnelConnectorListener;

// Opens the raw TCP or TLS connection of one tunnel connect attempt.
class NetConnector {
public:
    virtual ~NetConnector() = default;
    // False: the connect could not even start, and nothing will be reported. True: exactly one
    // report follows on a later pass: connIsUp with the raw connection (the receiver's from then
    // on), or connIsDown with TCP_CONN_FAILED, or TCP_LOST when a TLS handshake failed first.
    virtual bool connect(TunnelConnectorListener* listener, std::string host, int port, int sendBufferSize,
                         bool setTosBit, int maxConnectTime, EncryptionMode encryptionMode) = 0;
    // Forgets the listener and stops a pending connect; nothing is reported afterwards.
    virtual void close() = 0;
};
