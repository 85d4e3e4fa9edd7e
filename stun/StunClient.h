#pragma once

#include "net/InetAddr.h"
#include "net/UdpListener.h"
#include "stun/StunDiscoveryState.h"
#include "stun/StunDiscoveryStateOwner.h"
#include "stun/UdpNatType.h"
#include "stun/stun.h"
#include "util/DeferredRelease.h"
#include "util/StateMachine.h"
#include "util/TimeoutListener.h"
#include "util/Timer.h"

#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <vector>

class ConnectivityListener;
class ConnectivityQuery;
class StunManager;
class StunQuery;
class StunResultListener;
class UdpSocket;

// NAT-type discovery: runs the classic test sequence from its own UDP socket against a list of
// STUN servers and keeps the results (NAT type, public address, UDP connectivity) for the
// queries registered now and the readers that come later. Engine thread only.
class StunClient : public UdpListener, public TimeoutListener, public StunDiscoveryStateOwner {
public:
    static const char* const CLASSNAME;

    // Frees a client through its release(), for owners that hold it in a unique_ptr.
    struct Release {
        void operator()(StunClient* client) const { client->release(); }
    };

    // The manager, when given, is the one asked for the old STUN mode; else the engine's.
    explicit StunClient(StunManager* manager = nullptr);
    explicit StunClient(std::list<std::string>& servers);
    ~StunClient() override;
    StunClient(const StunClient&) = delete;
    StunClient& operator=(const StunClient&) = delete;

    // Deletes the client now, or when its own work that calls out to listeners has ended.
    void release();

    // Entries "host" or "host:port". Does not stop a running test.
    void setServers(const std::list<std::string>& servers);
    const std::vector<std::string>& getServers() const { return servers_; }
    // Starts a run from Idle; ignored while a test runs.
    void discover();
    // Aborts a run silently and rewinds to the first server; the results stay.
    void cancel();
    // Drops the queries unnotified, cancels and closes the socket for good.
    void stop();

    void setUserName(const std::string& name);
    UdpNatType getUdpNatType() const { return natType_; }
    bool isUdpSupported() const { return connectivity_ == CONNECTIVITY_YES; }
    int getRoundTripTimeToCurrentStunServer() const { return roundTripAverage_; }
    // The public IP without port; "0.0.0.0" before any result.
    std::string getPublicAddress() const;
    const char* stateName() const { return state_.name(); }

    static std::string getNatTypeString(UdpNatType type);
    static bool sameMsgId(const ourstun::UInt128& a, const ourstun::UInt128& b);

    // A listener is answered at once when a result is known; without keep it is then done.
    // A time-out of 0 waits for ever.
    void registerStunResultListener(StunResultListener* listener, bool keep, unsigned int timeoutMs);
    void removeStunResultListener(StunResultListener* listener);
    void registerUdpConnectivityListener(ConnectivityListener* listener, bool keep, unsigned int timeoutMs);
    void removeUdpConnectivityListener(ConnectivityListener* listener);
    void clearLists();

    // Tests only: every retransmission interval is multiplied by this.
    void setRetransmitScale(double scale) { retransmitScale_ = scale; }

    // UdpListener
    void onInput(char* data, int length, const InetAddr& from) override;
    void onError(std::string reason, QoxIcmpError kind) override;
    void onClosed(std::string id) override;
    // TimeoutListener: the retransmission timer.
    void onTimeout(const void* arg) override;

    // StunDiscoveryStateOwner
    bool init() override;
    void sendBindingRequest(bool changeIp, bool changePort, const ourstun::StunAddress4& destination) override;
    void retransmitLastRequest(int interval) override;
    void gotNatType(UdpNatType type) override;
    void gotPublicAddress(const ourstun::StunAddress4& address) override;
    bool sameAsPublicAddress(const ourstun::StunAddress4& address) override;
    ourstun::StunAddress4 getPrimaryServerAddress() override { return primaryServer_; }
    bool isLocalAddress(const ourstun::StunAddress4& address) override;
    void storeChangedAddress(const ourstun::StunAddress4& address) override { changedServer_ = address; }
    ourstun::StunAddress4 getChangedServerAddress() override { return changedServer_; }
    void stopRetransmitTimer() override { retransmitTimer_.cancel(); }
    bool hasMoreServers() override;
    bool useNextServer() override;
    std::string getUserName() override { return userName_; }
    void notifyUdpConnectivity(bool udpWorks) override;
    void updateRoundTripTime() override;
    void requestOldStunMode() override;
    const std::string& logId() const override { return logId_; }

private:
    friend class StunQuery;
    friend class ConnectivityQuery;

    enum Connectivity { CONNECTIVITY_UNKNOWN = 0, CONNECTIVITY_NO = 1, CONNECTIVITY_YES = 2 };
    using Clock = std::chrono::steady_clock;
    static constexpr int DEFAULT_ROUND_TRIP_MS = 100;

    static const char* stateIdName(StunDiscoveryState::Id id);

    const StunDiscoveryState& state() const { return StunDiscoveryState::of(state_.get()); }
    void moveTo(const StunDiscoveryState& next) { state_.moveTo(next.id()); }
    void resetRoundTrip();
    void dropRequest();
    bool sendOutstanding();
    static void takeXorMappedAddress(ourstun::StunMessage& msg);

    // Registers a query unless it was answered already and need not stay; a time-out of 0
    // arms none.
    template <class Query, class Listener>
    void addQuery(std::list<std::unique_ptr<Query>>& queries, Listener* listener, bool keep, unsigned int timeoutMs,
                  bool answered);
    // A query whose time-out fired: it reports, and without keep it goes.
    void queryTimedOut(StunQuery& query);
    void queryTimedOut(ConnectivityQuery& query);
    // Tells every query of the list; a query without keep goes after its report. Callbacks may
    // add and remove queries meanwhile: only those present at the start that are still there
    // are told.
    template <class Query, class Report>
    void reportToAll(std::list<std::unique_ptr<Query>>& queries, Report report);
    template <class Query, class Report>
    void reportTo(std::list<std::unique_ptr<Query>>& queries, unsigned long serial, Report report);
    template <class Query, class Listener>
    static void removeFirstOf(std::list<std::unique_ptr<Query>>& queries, Listener* listener);

    StunManager* manager_;
    const std::string logId_; // before state_, which logs with it
    StateMachine<StunDiscoveryState::Id> state_;
    std::unique_ptr<UdpSocket> socket_;
    std::vector<std::string> servers_;
    std::size_t position_ = 0;
    ourstun::StunAddress4 primaryServer_;
    ourstun::StunAddress4 changedServer_;
    ourstun::StunAddress4 publicAddress_;
    std::string userName_;
    InetAddr destination_;
    std::unique_ptr<ourstun::StunMessage> request_;
    Timer retransmitTimer_;
    int retransmitInterval_ = 0;
    unsigned timeouts_ = 0;
    double retransmitScale_ = 1.0;
    bool sendTimeKnown_ = false;
    Clock::time_point sendTime_;
    int roundTripAverage_ = DEFAULT_ROUND_TRIP_MS;
    int roundTripSamples_ = 0;
    UdpNatType natType_ = Unknown;
    Connectivity connectivity_ = CONNECTIVITY_UNKNOWN;
    std::list<std::unique_ptr<StunQuery>> stunQueries_;
    std::list<std::unique_ptr<ConnectivityQuery>> connectivityQueries_;
    unsigned long nextQuerySerial_ = 1;
    DeferredRelease release_{[this] { delete this; }};
};
