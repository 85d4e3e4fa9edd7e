#pragma once

#include "net/peer/ChildProcess.h"
#include "net/peer/PeerUtil.h"
#include "sip/ProxyEngine.h"
#include "support/FailureTail.h"
#include "support/LoopbackSocket.h"
#include "support/PortBlock.h"
#include "support/TempDir.h"
#include "tunnel/base/AuthTestSupport.h"
#include "tunnel/base/peer/ServerAccount.h"
#include "tunnel/base/peer/TunnelServerProcess.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <poll.h>
#include <signal.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>

namespace twoengine {

const char* const REALM = "two-engines.test";
// Nothing listens there: the engines' signalling goes through the tunnel only.
const char* const SERVICE_SIP_ADDRESS = "127.0.0.1:5060";

// What a benchmark sets apart from the tests: the log level a user runs with ("" for the
// default; tests log everything), room for more users than the default three and a UDP port
// range for many calls' media (0 gives each engine a small range of its own).
struct DaemonTuning {
    std::string logLevel = "DEBUG";
    int maxUsers = 0;
    int udpPortRangeStart = 0;
    int udpPortRangeSize = 0;
};

// How the engines carry media: forced into the media tunnels, or chosen per call, the same-LAN
// check on or off. Discovery never answers, so media that are not direct go through the tunnels.
struct MediaChoice {
    bool alwaysTunnelMedia = true;
    bool lanCheck = false;
};

// One `vdclient` daemon with a configuration folder, SIP port, CLI port and log folder of its
// own, its signalling forced into the tunnel to the test service on loopback. Discovery goes to
// a loopback port that never answers.
class EngineDaemon {
public:
    EngineDaemon(int servicePort, MediaChoice media, DaemonTuning tuning = {})
        : tuning_(std::move(tuning)),
          sipPort_(siptest::ProxyEngine::freePort()),
          cliPort_(siptest::ProxyEngine::freePort())
    {
        silentStun_ = testsupport::bindLoopback(SOCK_DGRAM, silentStunPort_);
        std::filesystem::create_directories(dir_.file("log"));
        dir_.write("vdclient.cfg", configText(servicePort, media));
        started_ =
            process_.start({std::string(VDC_BINARY_DIR) + "/vdclient", "-c", dir_.str()}, dir_.file("daemon.out"));
    }
    ~EngineDaemon()
    {
        process_.stop();
        testsupport::printTailOnFailure("engine vdclient (SIP port " + std::to_string(sipPort_) + ")", logTail(30000),
                                        30000);
        if (silentStun_ >= 0)
            ::close(silentStun_);
    }
    EngineDaemon(const EngineDaemon&) = delete;
    EngineDaemon& operator=(const EngineDaemon&) = delete;

    bool started() const { return started_; }
    // Stops the daemon as a user's SIGTERM does; its exit status, -1 when it did not end in time.
    int terminate()
    {
        ::kill(process_.pid(), SIGTERM);
        return process_.waitExit(20000);
    }
    int sipPort() const { return sipPort_; }
    int cliPort() const { return cliPort_; }
    pid_t pid() const { return process_.pid(); }
    // The daemon's output and the end of its log files, for failure reports.
    std::string logTail(std::size_t bytes = 8000) const
    {
        std::string all = netpeer::readFile(dir_.file("daemon.out"));
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.file("log"), ignored))
            all += netpeer::readFile(entry.path().string());
        return all.size() > bytes ? all.substr(all.size() - bytes) : all;
    }

private:
    std::string configText(int servicePort, MediaChoice media) const
    {
        const std::string hash =
            authtest::md5Hex(std::string(tunnelpeer::USER) + ":" + REALM + ":" + tunnelpeer::PASSWORD);
        const std::string level =
            tuning_.logLevel.empty() ? "" : "logLevel=" + tuning_.logLevel + "\nlogGroupsExclude=\n";
        const std::string users = tuning_.maxUsers > 0 ? "\nmaxUsers=" + std::to_string(tuning_.maxUsers) : "";
        // Without a range of the tuning's, the engine's own block: the default range is shared
        // with every other engine on the machine.
        const bool tuned = tuning_.udpPortRangeSize > 0;
        const std::string ports =
            "udpPortRangeStart=" + std::to_string(tuned ? tuning_.udpPortRangeStart : mediaPorts_.first()) +
            "\nudpPortRangeSize=" + std::to_string(tuned ? tuning_.udpPortRangeSize : mediaPorts_.size()) + "\n";
        return "[Logger]\nlogDir=" + dir_.file("log") + "\n" + level + "[Net]\nlocalAddress=127.0.0.1\n" + ports +
               "[Sip]\nlocalSipPort=" + std::to_string(sipPort_) + users +
               "\nlocalMediaAddress=127.0.0.1\nsignalingMode=tunneled\nalwaysTunnelMedia=" +
               (media.alwaysTunnelMedia ? "true" : "false") + "\n" +
               "[Stun]\nstunServers=127.0.0.1:" + std::to_string(silentStunPort_) + "\n" +
               "[Tunnel]\nuserId=" + tunnelpeer::USER + "\nuserPasswordHash=" + hash + "\nserviceRealm=" + REALM +
               "\nproxyServerAddresses=127.0.0.1\nproxyServerPorts=" + std::to_string(servicePort) +
               ":false\nenableLanCheck=" + (media.lanCheck ? "true" : "false") + "\n" +
               "[Cli]\ncliPort=" + std::to_string(cliPort_) + "\n";
    }

    testsupport::TempDir dir_;
    DaemonTuning tuning_;
    const testsupport::PortBlock mediaPorts_{testsupport::PortBlock::MAX_SIZE};
    int sipPort_;
    int cliPort_;
    int silentStun_ = -1;
    int silentStunPort_ = 0;
    netpeer::ChildProcess process_;
    bool started_ = false;
};

// A softphone's REGISTER sent by hand from a socket of the test's: the Contact names the port
// the softphone (a sipp) listens on, so the registration reaches it.
class Registrar {
public:
    Registrar() { fd_ = testsupport::bindLoopback(SOCK_DGRAM, port_); }
    ~Registrar() { ::close(fd_); }
    Registrar(const Registrar&) = delete;
    Registrar& operator=(const Registrar&) = delete;

    // The final status of the registration of user@127.0.0.1 at contactHost:contactPort through
    // the engine at enginePort, sent again every second until answered or the time is up; 0 when
    // none came.
    int registerUser(const std::string& user, const std::string& contactHost, int contactPort, int enginePort,
                     double seconds = 20.0)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (int attempt = 1; std::chrono::steady_clock::now() < deadline; ++attempt) {
            send(requestOf(user, contactHost, contactPort, attempt), enginePort);
            const int status = finalStatus(user, 1000);
            if (status != 0)
                return status;
        }
        return 0;
    }

private:
    std::string requestOf(const std::string& user, const std::string& contactHost, int contactPort, int attempt) const
    {
        const std::string aor = "sip:" + user + "@127.0.0.1";
        const std::string branch = "z9hG4bK-" + user + std::to_string(attempt);
        return "REGISTER sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port_) +
               ";branch=" + branch + ";rport\r\nFrom: <" + aor + ">;tag=" + user + "\r\nTo: <" + aor +
               ">\r\nCall-ID: reg-" + user + "\r\nCSeq: " + std::to_string(attempt) +
               " REGISTER\r\nContact: <sip:" + user + "@" + contactHost + ":" + std::to_string(contactPort) +
               ">\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n";
    }
    void send(const std::string& text, int port) const { testsupport::sendToLoopback(fd_, text, port); }
    // Skips provisional answers, keep-alives and the late answers to another user's attempts
    // (an engine that held several attempts answers each of them).
    int finalStatus(const std::string& user, int timeoutMs) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
            pollfd wait{fd_, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
            if (::poll(&wait, 1, static_cast<int>(left) + 1) <= 0)
                return 0;
            char buffer[4096];
            const ssize_t size = ::recv(fd_, buffer, sizeof buffer, 0);
            const std::string text(buffer, size > 0 ? static_cast<std::size_t>(size) : 0);
            if (text.rfind("SIP/2.0 ", 0) == 0 && text.size() > 11 && text[8] != '1' &&
                text.find("\nCall-ID: reg-" + user + "\r\n") != std::string::npos)
                return std::stoi(text.substr(8, 3));
        }
        return 0;
    }

    int fd_ = -1;
    int port_ = 0;
};

// The test service playing the service's SIP side: a router between its users whose Via names the
// SIP address the engines are given, as a service's own does. False when it did not start.
inline bool routesBetweenItsUsers(tunnelpeer::TunnelServerProcess& service)
{
    return service.error().empty() && service.command("sip service") &&
           service.setConfigField(1, SERVICE_SIP_ADDRESS) &&
           service.command(std::string("sip router ") + SERVICE_SIP_ADDRESS);
}

// The test tunnel service, its SIP side a registrar and router between its logged-in users and
// its media engine pairing the legs of a call, and two engines on it.
class TwoEngineRoad {
public:
    explicit TwoEngineRoad(MediaChoice media = {}, const DaemonTuning& tuning = {})
        : service(tunnelpeer::TunnelServerProcess::controlOptions(REALM))
    {
        netpeer::ignoreSigpipe();
        serviceReady = routesBetweenItsUsers(service) && service.setMediaMode("pair");
        if (serviceReady) {
            one = std::make_unique<EngineDaemon>(service.tcpPort(), media, tuning);
            DaemonTuning next = tuning;
            next.udpPortRangeStart += tuning.udpPortRangeSize;
            two = std::make_unique<EngineDaemon>(service.tcpPort(), media, next);
        }
    }
    bool enginesStarted() const { return one && two && one->started() && two->started(); }
    // dave behind engine one and carol behind engine two, each from its phone's UDP port on
    // 127.0.0.1: whether the registrar granted both.
    bool registersDaveAndCarol(int davePort, int carolPort)
    {
        return registrar.registerUser("dave", "127.0.0.1", davePort, one->sipPort()) == 200 &&
               registrar.registerUser("carol", "127.0.0.1", carolPort, two->sipPort()) == 200;
    }
    std::string report() const
    {
        return "--- service\n" + service.log() + "\n--- engine 1\n" + (one ? one->logTail(30000) : "") +
               "\n--- engine 2\n" + (two ? two->logTail(30000) : "");
    }

    tunnelpeer::TunnelServerProcess service;
    bool serviceReady = false;
    std::unique_ptr<EngineDaemon> one;
    std::unique_ptr<EngineDaemon> two;
    Registrar registrar;
};

} // namespace twoengine
