#pragma once

#include "net/EncryptionMode.h"

#include <string>

class ConnectError;

// What one tunnel connect attempt needs and what the connection learns about itself. Shared by
// the connect iterator, the tunnel handler, the attempt and the tunnel settings: reference
// counted with refParam/derefParam, created with one reference owned by its creator, changed in
// place by its holders, never deleted directly. Engine thread only.
class TunnelParam {
public:
    TunnelParam() = default;
    // Every field but the count; the copy starts with one reference.
    explicit TunnelParam(const TunnelParam* other);
    ~TunnelParam();
    TunnelParam(const TunnelParam&) = delete;
    TunnelParam& operator=(const TunnelParam&) = delete;

    bool isControlTunnel() const { return controlTunnel; }
    void setIsControlTunnel(bool control) { controlTunnel = control; }
    bool isMediaTunnel() const { return !controlTunnel; }
    // Both a proxy host and a proxy port are needed.
    bool isProxiedConnection() const;
    std::string toString() const;

    bool controlTunnel = true;
    std::string serverAddress;
    int serverPort = 0;
    std::string httpProxyAddress;
    int httpProxyPort = 0;
    int legId = 0;
    int challenge = 0;
    std::string proxyAuthScheme;
    bool useSsl = false;
    int sendBufferSize = 32768;
    std::string name = "control";
    int localPort = 0;
    // 20 connecting or reconnecting, 30 up, 40 given up: the status-event states.
    int tunnelConnectStatusCode = 20;
    ConnectError* connectError = nullptr;
    std::string sipAddress;
    bool tcpNoDelay = false;
    int maxConnectTime = 2;
    std::string serverVersionId;
    EncryptionMode encryptionMode = NO_ENCRYPTION;

private:
    friend TunnelParam* refParam(TunnelParam* par);
    friend void derefParam(TunnelParam*& par);
    int refcnt = 1;
};

// Takes one more reference; answers par.
TunnelParam* refParam(TunnelParam* par);
// Gives one reference back; the last one destroys the record and nulls the caller's pointer.
void derefParam(TunnelParam*& par);
