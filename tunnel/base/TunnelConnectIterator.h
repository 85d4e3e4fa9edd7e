#pragma once

#include "proxy/ProxyCallBack.h"
#include "util/StateMachine.h"
#include "util/TimeoutListener.h"
#include "util/Timer.h"

#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class Config;
class ConnectIteratorOwner;
class HttpUtil;
class PacMan;
class TunnelConfig;
class TunnelParam;

// The order and the timing in which a control tunnel tries the servers, ports and proxies of the
// settings. A pass lists, for every server address and port, what the PAC script answers, then
// the configured HTTP proxy, then the direct road; the entries go to the owner one after the
// other, 0.1 s after each failure, and a used-up pass is followed by a new one after a back-off
// of 4 s that grows by a quarter each pass up to 20 s. A connection that comes up resets it.
// A pass reads the tunnel settings once, when it begins; a change made while it is built counts
// from the next pass. One PacMan is kept per PAC URL, so a script is fetched once. Engine thread
// only.
class TunnelConnectIterator : public TimeoutListener, public ProxyCallBack {
public:
    static const char* const CLASSNAME;
    // BUILDING: a PAC question is out. CONNECTING: an entry is with the owner. WAITING: the
    // "TunnelHandler.Connect" timer is armed.
    enum State { IDLE = 0, BUILDING = 1, CONNECTING = 2, WAITING = 3, CLOSED = 4 };
    static const char* stateName(State s);

    explicit TunnelConnectIterator(ConnectIteratorOwner* owner);
    ~TunnelConnectIterator() override;
    TunnelConnectIterator(const TunnelConnectIterator&) = delete;
    TunnelConnectIterator& operator=(const TunnelConnectIterator&) = delete;

    // Without a configured server address or port the owner gets BAD_SERVER_ADDR with the
    // initial record; otherwise the first pass is built and its first entry handed over.
    void start();
    // The record of the first address and port, made on first use and kept.
    TunnelParam* getInitialParam();
    // After a failed attempt that may be retried: arms the next entry, or the next pass once the
    // list is used up.
    void getNextParam();
    // The tunnel is up: the list is dropped and the back-off starts over.
    void reset();
    // No further attempt and no further report.
    void close();
    // The position has reached the end of the list.
    bool isExhausted() const { return currentIndex_ >= connList_.size(); }
    // The entry's road refused the secure connection (TLS version or certificate): retrying it
    // cannot help, so it is skipped for the rest of this iterator's life, in this pass and later.
    void refuse(const TunnelParam& param);
    // Whether some road of the pass has not refused: only then is the walk worth going on.
    bool hasRoadNotRefused() const;

    void onTimeout(const void* arg) override;
    void gotProxiesForUrl(std::string url, std::list<ProxyInfo> proxies) override;
    void failedRetrievingProxies(std::string url, std::string reason) override;

    State state() const { return state_.get(); }
    // The entries of the current pass, in order; the list holds one reference on each.
    const std::vector<TunnelParam*>& connectList() const { return connList_; }
    // Seconds until the timer fires, when it is armed.
    std::optional<double> armedWait() const;

private:
    // What a pass reads of the tunnel settings: a record per server address and port, address by
    // address and, within an address, port by port; the configured HTTP proxy and PAC URL.
    struct PassSettings {
        std::vector<TunnelParam*> servers; // one reference on each
        std::string proxyAddress;
        int proxyPort = 0;
        std::string pacUrl;
    };

    TunnelParam* initialParam(TunnelConfig& settings);
    void startPass();
    void checkBrowserSettings(TunnelConfig& settings);
    void searchBrowserSettings(Config& config, TunnelConfig& settings);
    bool syncConfig(Config& config, HttpUtil& util);
    void readPassSettings(TunnelConfig& settings);
    void checkPacScript();
    void usePacMan(const std::string& url);
    void nextPacQuestion();
    bool acceptsPacAnswer(const std::string& url) const;
    void checkProxiedConn();
    bool listHasProxy(const std::string& address, int port) const;
    bool listHasDirect() const;
    void checkDirectConn();
    // Appends a copy of the server's record that takes that road.
    void append(const TunnelParam* server, const std::string& proxyAddress, int proxyPort, int maxConnectTime);
    void clearConnList();
    std::string listText() const;
    bool isRefused(const TunnelParam& param) const;
    void skipRefused();

    ConnectIteratorOwner* const owner_;
    PassSettings pass_;
    // The server the PAC script is asked about.
    std::size_t pacServer_ = 0;
    std::unique_ptr<PacMan> pacMan_;
    std::string pacUrl_;
    TunnelParam* initialParam_ = nullptr;
    std::vector<TunnelParam*> connList_;
    // Server and proxy of each road that refused, kept over passes and resets.
    std::set<std::string> refusedRoads_;
    std::size_t currentIndex_ = 0;
    double backoffMs_;
    Timer timer_;
    StateMachine<State> state_;
};
