#pragma once

#include "tunnel/base/TunnelPort.h"

#include <string>
#include <vector>

class TunnelParam;

// The tunnel code's view of the settings, one per process, reached only through ifc(). Engine
// thread only.
class TunnelConfig {
public:
    // Made (and the settings read) on first use after start-up or after cleanup().
    static TunnelConfig* ifc();
    static void cleanup();

    virtual ~TunnelConfig() = default;
    virtual void readConfig() = 0;
    virtual std::string getUserId() = 0;
    virtual std::string getUserPassword() = 0;
    virtual std::string getUserPasswordHash() = 0;
    // Saves the hash and drops the clear password.
    virtual void setUserPasswordHash(std::string hash) = 0;
    virtual std::vector<std::string> getProxyServerAddresses() = 0;
    virtual void setProxyServerAddresses(std::vector<std::string> addresses) = 0;
    virtual std::vector<TunnelPort> getProxyServerPorts() = 0;
    virtual std::string getHttpProxyAddress() = 0;
    virtual int getHttpProxyPort() = 0;
    // Base64 of "[domain/]user:password", as configured.
    virtual std::string getHttpProxyAuthCredentials() = 0;
    // This machine's host name, the NTLM workstation.
    virtual std::string getHttpProxyHost() = 0;
    virtual std::string getHttpProxyDomain() = 0;
    virtual std::string getHttpProxyUserId() = 0;
    virtual std::string getHttpProxyPassword() = 0;
    virtual std::string getProxyAutoConfigUrl() = 0;
    // Milliseconds.
    virtual int getKeepAliveInterval() = 0;
    virtual void setKeepAliveInterval(int milliseconds) = 0;
    // -1 for a type other than "audio" and "video".
    virtual int getSendBufferSize(std::string mediaType) = 0;
    virtual bool getDisableTunnelRedirect() = 0;
    virtual void setServerVersionId(std::string versionId) = 0;
    virtual std::string getServerVersionId() = 0;
    virtual bool getTcpNoDelay() = 0;
    // The connected control tunnel's record (one reference kept), or null; media records are ignored.
    virtual void setTunnelParam(TunnelParam* param) = 0;
    // A copy of the control tunnel's record for a media leg (the caller's), or null without one.
    virtual TunnelParam* createMediaParam() = 0;
    // A new control record (the caller's) for the server at one address and port index.
    virtual TunnelParam* createControlParam(int addressIndex, int portIndex) = 0;
    virtual int convertBitRateToBufferSize(int bitRate, int windowMs, int factor) = 0;
};
