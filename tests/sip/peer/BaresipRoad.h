#pragma once

#include "net/peer/ChildProcess.h"
#include "stun/peer/StunResponder.h"
#include "support/TempDir.h"
#include "support/UdpBlockedNetwork.h"
#include "tunnel/base/peer/TunnelServerProcess.h"

#include <memory>
#include <string>
#include <vector>

namespace baresippeer {

// The roads a softphone's engine may find, as scripts/demo runs them: UDP to the service open
// (STUN answers, signalling straight to the service's SIP server, kamailio); or UDP to the
// service's host blocked in a network of the test's own that has loopback only, or loopback
// and a LAN-like address, where signalling and media go through the tunnels.
enum class Network { UDP_OPEN, BLOCKED_LOOPBACK_ONLY, BLOCKED_WITH_LAN_ADDRESS };

const char* const REALM = "baresip-roads.test";
// The LAN-like address given to the blocked network's own interface.
const char* const LAN_ADDRESS = "10.77.0.2";

struct EngineSettings {
    int maxUsers = 0; // 0: the default
    // [Net] localAddress and [Sip] localMediaAddress 127.0.0.1, as the demo sets them; off, the
    // engine finds its addresses itself, as a new user's configuration leaves it.
    bool loopbackAddresses = true;
};

// One `vdclient` daemon with a configuration folder, SIP and CLI ports and log folder of its
// own, on the road's service, STUN server and (on the open road) SIP server.
class RoadEngine {
public:
    struct Service {
        int tunnelPort = 0;
        std::string stunAddress;
        std::string sipServer; // empty: none (the blocked roads)
    };
    RoadEngine(const Service& service, const EngineSettings& settings);
    ~RoadEngine();
    RoadEngine(const RoadEngine&) = delete;
    RoadEngine& operator=(const RoadEngine&) = delete;

    bool started() const { return started_; }
    int sipPort() const { return sipPort_; }
    // Waits until the engine says how it reaches the service ("Connected on UDP|TUNNEL").
    [[nodiscard]] bool waitConnected(const std::string& how, int timeoutMs) const;
    std::string wholeLog() const;
    std::string logTail(std::size_t bytes = 30000) const;

private:
    std::string configText(const Service& service, const EngineSettings& settings) const;

    testsupport::TempDir dir_;
    int sipPort_;
    int cliPort_;
    netpeer::ChildProcess process_;
    bool started_ = false;
};

// kamailio with the demo's configuration: a registrar keeping each engine's Path and a
// record-routing proxy between the registered softphones, on UDP at 127.0.0.2.
class KamailioServer {
public:
    KamailioServer();
    ~KamailioServer();
    KamailioServer(const KamailioServer&) = delete;
    KamailioServer& operator=(const KamailioServer&) = delete;
    const std::string& error() const { return error_; }
    const std::string& address() const { return address_; }
    std::string log() const;

private:
    [[nodiscard]] bool answers(int port) const;

    testsupport::TempDir dir_;
    netpeer::ChildProcess process_;
    std::string address_;
    std::string error_;
};

// A road: the network (entered by the constructing thread, which must start every peer), the
// test tunnel service with its registrar, router and media engine, STUN, kamailio on the open
// road, and the engines, each connected the way the road lets it.
class BaresipRoad {
public:
    BaresipRoad(Network network, int engines, const EngineSettings& settings = {});
    ~BaresipRoad();
    BaresipRoad(const BaresipRoad&) = delete;
    BaresipRoad& operator=(const BaresipRoad&) = delete;

    // Empty when every part is up; else what failed. skipReason() is set instead when no
    // network of the test's own can be made here.
    const std::string& error() const { return error_; }
    const std::string& skipReason() const { return skipReason_; }
    RoadEngine& engine(std::size_t index) { return *engines_.at(index); }
    tunnelpeer::TunnelServerProcess& service() { return *service_; }
    std::string report() const;

private:
    [[nodiscard]] bool enterNetwork(Network network);
    [[nodiscard]] bool startService(Network network);
    [[nodiscard]] bool startEngines(Network network, int count, const EngineSettings& settings);

    std::unique_ptr<testsupport::UdpBlockedNetwork> blocked_;
    std::unique_ptr<tunnelpeer::TunnelServerProcess> service_;
    std::unique_ptr<stunpeer::StunResponder> stun_;
    std::unique_ptr<KamailioServer> kamailio_;
    std::vector<std::unique_ptr<RoadEngine>> engines_;
    std::string error_;
    std::string skipReason_;
};

} // namespace baresippeer
