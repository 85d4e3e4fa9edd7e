#pragma once

#include "net/InetAddr.h"
#include "sdk/core/ConfigListener.h"
#include "stun/StunClient.h"
#include "stun/StunDnsLookup.h"
#include "stun/TurnServer.h"
#include "stun/UdpNatType.h"
#include "util/NextPass.h"
#include "util/TimeoutListener.h"
#include "util/Timer.h"

#include <list>
#include <memory>
#include <string>
#include <vector>

class Config;
class ConnectivityListener;
class DnsResolver;
class StunResultListener;

// The engine's facade for NAT traversal: picks the STUN servers that discovery probes and the
// TURN servers relays may come from, resolves both through SRV records, keeps discovery
// running, follows configuration changes and the switch between the new and the old STUN
// mode, and answers everybody's questions about the results. Engine thread only.
class StunManager : public TimeoutListener, public ConfigListener {
public:
    static const char* const CLASSNAME;
    static constexpr int DEFAULT_STUN_PORT = 3478;
    static constexpr int OLD_MODE_STUN_PORT = 34501;

    // Nothing is read or resolved before start().
    explicit StunManager(Config* config);
    ~StunManager() override;
    StunManager(const StunManager&) = delete;
    StunManager& operator=(const StunManager&) = delete;

    void start();
    void stop();

    // The refresh timer.
    void onTimeout(const void* arg) override;
    void onConfigChanged(unsigned int mask) override;
    unsigned int getConfigParamMask() override;

    int getDefaultStunPort() const;
    bool isUdpSupported() const;
    UdpNatType getUdpNatType() const;
    std::string getUdpNatTypeString() const;
    std::string getPublicAddress() const;
    bool isPublicAddress(const std::string& address) const;
    InetAddr getActiveServerAddress() const;
    int getRoundTripTimeToCurrentStunServer() const;

    // Without a discovery client these do nothing: the owners register again when they start.
    void registerStunResultListener(StunResultListener* listener, bool keep, unsigned int timeoutMs);
    void removeStunResultListener(StunResultListener* listener);
    void registerUdpConnectivityListener(ConnectivityListener* listener, bool keep, unsigned int timeoutMs);
    void removeUdpConnectivityListener(ConnectivityListener* listener);

    // A change re-reads the STUN servers on the next reactor pass, never inside this call.
    void useOldStunMode(bool old);
    bool isOldStunMode() const { return oldStunMode_; }
    void oldRequestedPortFormat(bool old) { oldRequestedPortFormat_ = old; }
    bool getOldRequestedPortFormat() const { return oldRequestedPortFormat_; }

    // The configured STUN servers, else the tunnel servers.
    std::string getStunServers() const;
    std::vector<InetAddr> getTurnServers();

    void readStunServers();
    void readTurnServers();
    void checkStunQueries();
    void cleanTurnServers();

    // Tests only: the look-ups' resolver and the discovery client (null while stopped).
    DnsResolver& resolver() { return *resolver_; }
    StunClient* discoveryClient() { return client_.get(); }

private:
    // The configured list, else the tunnel servers, else the domain of the user id.
    std::string serverText(const std::string& configured) const;
    std::string userNameForMode() const;
    void restartDiscovery(const std::vector<std::string>& servers);
    void startRefreshTimer();
    bool stunServersChanged();
    bool tunnelServersChanged();
    void refresh();

    Config* config_;
    std::unique_ptr<StunClient, StunClient::Release> client_;
    std::string stunServerText_;
    std::unique_ptr<Timer> refreshTimer_;
    // Declared before the look-ups: they withdraw their queries from it when they go.
    std::unique_ptr<DnsResolver> resolver_;
    std::list<std::unique_ptr<StunDnsLookup>> stunLookups_;
    std::list<std::unique_ptr<TurnServer>> turnLookups_;
    bool oldStunMode_;
    bool oldRequestedPortFormat_ = false;
    bool started_ = false;
    bool listening_ = false;
    NextPass modeSwitch_{nullptr, [this] { readStunServers(); }, "Stun.Executor"};
};
