/*
 * Declares the settings object behind TunnelConfig::ifc(). Some answers come from fields that
 * readConfig fills, others from the engine's Config at the time of the call, so a change in Config
 * shows at once in the second group but in the first only after another readConfig. New connect
 * records go to the caller, while one control record is kept here for media legs to be copied
 * from.
 */
#pragma once

#include "tunnel/base/TunnelConfig.h"

#include <string>
#include <vector>

class Config;

// The tunnel settings read from the engine's configuration: the server list and ports, the HTTP
// proxy split into host and port, the NTLM identity out of the proxy credentials, the clamped
// keep-alive interval; the factory of the connect records. Only through TunnelConfig::ifc().
class TunnelConfigImpl : public TunnelConfig {
public:
    TunnelConfigImpl();
    ~TunnelConfigImpl() override;
    // A copy would hold the raw controlParam without a reference of its own, and both destructors
    // would release it.
    TunnelConfigImpl(const TunnelConfigImpl&) = delete;
    TunnelConfigImpl& operator=(const TunnelConfigImpl&) = delete;

    void readConfig() override;
    std::string getUserId() override;
    std::string getUserPassword() override;
    std::string getUserPasswordHash() override;
    void setUserPasswordHash(std::string hash) override;
    std::vector<std::string> getProxyServerAddresses() override { return serverAddresses; }
    void setProxyServerAddresses(std::vector<std::string> addresses) override;
    std::vector<TunnelPort> getProxyServerPorts() override { return serverPorts; }
    std::string getHttpProxyAddress() override { return httpProxyAddress; }
    int getHttpProxyPort() override { return httpProxyPort; }
    std::string getHttpProxyAuthCredentials() override;
    std::string getHttpProxyHost() override { return ntlmHost; }
    std::string getHttpProxyDomain() override { return ntlmDomain; }
    std::string getHttpProxyUserId() override { return ntlmUserId; }
    std::string getHttpProxyPassword() override { return ntlmPassword; }
    std::string getProxyAutoConfigUrl() override;
    int getKeepAliveInterval() override;
    void setKeepAliveInterval(int milliseconds) override;
    int getSendBufferSize(std::string mediaType) override;
    bool getDisableTunnelRedirect() override;
    void setServerVersionId(std::string versionId) override { serverVersionId = versionId; }
    std::string getServerVersionId() override { return serverVersionId; }
    bool getTcpNoDelay() override;
    void setTunnelParam(TunnelParam* param) override;
    TunnelParam* createMediaParam() override;
    TunnelParam* createControlParam(int addressIndex, int portIndex) override;
    int convertBitRateToBufferSize(int bitRate, int windowMs, int factor) override;

    static const char* const CLASSNAME;

private:
    void readServerAddresses();
    void readServerPorts();
    void readHttpProxy();
    void readNtlmIdentity();
    void readKeepAliveInterval();

    const std::string objectId;
    // Not owned. Set by readConfig for its helpers; the other methods ask Subsystems again.
    Config* config = nullptr;
    // The position in this list and in the port list is the index that createControlParam takes.
    std::vector<std::string> serverAddresses;
    std::vector<TunnelPort> serverPorts;
    std::string httpProxyAddress;
    // Stays 0 while the address is empty; readHttpProxy gives a host without a usable port 80.
    int httpProxyPort = 0;
    std::string ntlmHost;
    std::string ntlmDomain;
    std::string ntlmUserId;
    std::string ntlmPassword;
    // Set from outside, copied into new control records, and left alone by readConfig.
    std::string serverVersionId;
    // One counted reference, or null while no control record is known.
    TunnelParam* controlParam = nullptr;
};
