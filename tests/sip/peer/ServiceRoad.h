#pragma once

#include "net/peer/PeerUtil.h"
#include "sdk/core/UdpPortManager.h"
#include "sip/CProxyImpl.h"
#include "sip/ProxyEngine.h"
#include "sip/UdpSipPeer.h"
#include "stun/StunManager.h"
#include "support/ReactorLoop.h"
#include "tunnel/LanUtil.h"
#include "tunnel/base/TunnelConfig.h"
#include "tunnel/base/peer/ServerAccount.h"
#include "tunnel/base/peer/TunnelServerProcess.h"

#include <memory>
#include <string>

namespace siptest {

// The engine of a proxy with a tunnel manager and, when a test gives them, a STUN manager and the
// UDP ports of media sessions.
class ServiceEngine : public ProxyEngine {
public:
    ServiceEngine() : ProxyEngine(true) {}
    ~ServiceEngine()
    {
        if (stun) {
            stun->stop();
        }
        LanUtil::cleanup();
    }
    StunManager* getStunMgr() const override { return stun.get(); }
    UdpPortManager* getUdpPortManager() const override { return ports.get(); }

    std::unique_ptr<StunManager> stun;
    std::unique_ptr<UdpPortManager> ports;
};

// A proxy whose control tunnel goes to the test tunnel service on loopback, the service's SIP
// side a registrar and router, and a softphone played by hand. The proxy is made, not started:
// a test sets what it needs first.
class ServiceRoad {
public:
    ServiceRoad() : server(tunnelpeer::TunnelServerProcess::controlOptions(engine.config.getServiceRealm()))
    {
        netpeer::ignoreSigpipe();
        (void)engine.config.setUserId(tunnelpeer::USER);
        (void)engine.config.setUserPassword(tunnelpeer::PASSWORD);
        (void)engine.config.setProxyServerAddresses("127.0.0.1");
        (void)engine.config.setProxyServerPorts(std::to_string(server.tcpPort()) + ":false");
        TunnelConfig::ifc()->readConfig();
        engine.tunnels->start();
        serviceReady = server.error().empty() && server.command("sip service");
        proxy = std::make_unique<CProxyImpl>(&engine.config);
    }
    ~ServiceRoad()
    {
        proxy->stop();
        testsupport::runFor(engine.reactor, 0.02); // deferred releases
        proxy.reset();
    }

    // A REGISTER of the user from the softphone: To and From its address of record.
    std::string registerOf(const std::string& user, const std::string& extra, const std::string& branch) const
    {
        const std::string aor = "sip:" + user + "@example.com";
        return "REGISTER sip:example.com SIP/2.0\r\nVia: SIP/2.0/UDP " + phone.hostPort() + ";branch=" + branch +
               ";rport\r\nFrom: <" + aor + ">;tag=" + branch + "\r\nTo: <" + aor + ">\r\nCall-ID: " + branch +
               "\r\nCSeq: 1 REGISTER\r\nContact: <sip:" + user + "@" + phone.hostPort() + ">\r\n" + extra +
               "Content-Length: 0\r\n\r\n";
    }
    // Discovery against the STUN server at that address, started now.
    void useStun(const std::string& server)
    {
        (void)engine.config.setStunServers(server);
        engine.stun = std::make_unique<StunManager>(&engine.config);
        engine.stun->start();
    }
    bool udpConfirmed(double seconds = 10.0)
    {
        return testsupport::runUntil(
            engine.reactor, [&] { return engine.stun != nullptr && engine.stun->isUdpSupported(); }, seconds);
    }

    void phoneSends(const std::string& text) { phone.sendTo(proxy->getSipPort(), text); }
    std::unique_ptr<sipstack::SipMessage> finalAtPhone(double seconds = 10.0)
    {
        int tryings = 0;
        return phone.receiveSkippingTrying(engine.reactor, tryings, seconds);
    }
    // Waits, the reactor turning, until the service printed the event that often.
    bool serviceSaid(const std::string& event, std::size_t count = 1, double seconds = 10.0)
    {
        return testsupport::runUntil(
            engine.reactor, [&] { return server.events(event).size() >= count; }, seconds);
    }

    ServiceEngine engine;
    tunnelpeer::TunnelServerProcess server;
    bool serviceReady = false;
    UdpSipPeer phone;
    std::unique_ptr<CProxyImpl> proxy;
};

} // namespace siptest
