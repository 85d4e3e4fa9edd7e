// A running engine, started through its exported API, opens the control tunnel to the test
// tunnel server for a listener: what the application, the listener and the server see, and how
// the tunnel recovers from what the server does to it.
#include "sdk/base/vdcSdk.h"

#include "../FreshProcess.h"
#include "net/peer/PeerUtil.h"
#include "sdk/core/ConnectError.h"
#include "sdkbase/peer/RecordingTunnelListener.h"
#include "sdkbase/peer/TunnelEngine.h"
#include "tunnel/LanUtil.h"
#include "tunnel/base/peer/ServerAccount.h"
#include "tunnel/base/peer/TunnelServerProcess.h"

#include <gtest/gtest.h>
#include <thread>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using enginepeer::RecordingTunnelListener;
using enginepeer::StatusEventLog;
using enginepeer::TunnelEngine;
using enginepeer::TunnelEngineSettings;
using tunnelpeer::TunnelServerProcess;

using tunnelpeer::LOGIN_METHOD;
using tunnelpeer::LOGIN_URL;
using tunnelpeer::PASSWORD;
using tunnelpeer::USER;

namespace {

const char* const REALM = "tunnel-test.example";
// Message type codes, as the server's docstring gives them.
const int GET_CLIENT_CONFIG = 10;
const int SIP_REQUEST = 62;
const int KEEP_ALIVE_REQUEST = 64;
// Long enough for anything on loopback that is going to happen; the reconnect after a lost
// connection waits for the first back-off (4 s) on top.
const int WAIT_MS = 10000;
const int KEEP_ALIVE_MS = 300;

enum EventState { CONNECTING = VDC_STATE_CONNECTING, CONNECTED = VDC_STATE_CONNECTED, FAILED = VDC_STATE_FAILED };

std::vector<std::string> splitFields(const std::string& payload)
{
    std::vector<std::string> fields;
    size_t from = 0;
    for (size_t at = payload.find(";;"); at != std::string::npos; at = payload.find(";;", from)) {
        fields.push_back(payload.substr(from, at - from));
        from = at + 2;
    }
    fields.push_back(payload.substr(from));
    return fields;
}

// Whether the kernel holds an established TCP connection from 127.0.0.1:local to
// 127.0.0.1:remote (/proc/net/tcp: addresses and ports in hex, state 01 established).
bool establishedOnLoopback(int local, int remote)
{
    char wanted[64];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X 0100007F:%04X 01", local, remote);
    std::ifstream table("/proc/net/tcp");
    for (std::string line; std::getline(table, line);)
        if (line.find(wanted) != std::string::npos)
            return true;
    return false;
}

// The test server and an engine that tunnels to it, in this process; on a failed check the
// server's and the engine's logs go to standard error.
class Scenario {
public:
    explicit Scenario(Checks& checks, TunnelEngineSettings settings = {}, const std::string& misbehave = "none")
        : checks(checks)
    {
        netpeer::ignoreSigpipe();
        TunnelServerProcess::Options options = TunnelServerProcess::controlOptions(REALM);
        options.misbehave = misbehave;
        server = std::make_unique<TunnelServerProcess>(options);
        SCENARIO_CHECK(server->error().empty());
        settings.serverPort = server->tcpPort();
        settings.realm = REALM;
        settings.user = USER;
        settings.password = PASSWORD;
        engine = std::make_unique<TunnelEngine>(settings);
        SCENARIO_CHECK(engine->error().empty());
    }

    ~Scenario()
    {
        if (checks.failures > 0)
            std::fprintf(stderr, "events: %s\n--- server\n%s\n--- engine\n%s\n", engine->events().text().c_str(),
                         server->log().c_str(), engine->logTail().c_str());
        engine.reset();
        server.reset();
    }

    // Starts the engine and asks for the tunnel on behalf of the listener.
    bool start(RecordingTunnelListener& listener) { return engine->start() && engine->requestTunnel(&listener); }

    bool eventArrives(int state, int subState = StatusEventLog::ANY, size_t count = 1, int timeoutMs = WAIT_MS)
    {
        return netpeer::waitUntil([&] { return engine->events().count(state, subState) >= count; }, timeoutMs);
    }

    // The status event goes to the application before the tunnel's listeners hear of the same
    // connect, so a listener's count is waited for, not read at the event.
    bool listenerUpsReach(const RecordingTunnelListener& listener, int count)
    {
        return netpeer::waitUntil([&] { return listener.ups() >= count; }, WAIT_MS);
    }

    bool loginsReach(size_t count, int timeoutMs = WAIT_MS)
    {
        return server->waitForEvents("LOGIN-OK", count, timeoutMs);
    }

    std::string serverAddresses() const
    {
        char text[256] = "";
        return engine->config()->vdcGetProxyServerAddresses(text, sizeof text) == 1 ? text : "<refused>";
    }

    Checks& checks;
    std::unique_ptr<TunnelServerProcess> server;
    std::unique_ptr<TunnelEngine> engine;
};

} // namespace

// Connected: the application hears connected, the listener hears the tunnel up, the server got
// the client configuration request as the engine's road and probe make it, and the API's status
// answers what is real. A two-entry server list in the answer is stored and saved.
TEST(ControlTunnelPeer, ConnectsOnTheClientConfigurationAndAnswersItsRealStatus)
{
    runInFreshProcess([](Checks& checks) {
        Scenario s(checks);
        SCENARIO_CHECK(s.server->setConfigField(0, "127.0.0.1}]127.0.0.9"));
        RecordingTunnelListener listener;
        SCENARIO_CHECK(s.start(listener));
        SCENARIO_CHECK(s.eventArrives(CONNECTED));
        SCENARIO_CHECK(s.listenerUpsReach(listener, 1));

        // Nothing failed on the way: connected, without sub-state or text, is the first report.
        const std::vector<enginepeer::StatusEvent> events = s.engine->events().all();
        SCENARIO_CHECK(!events.empty() && events[0].state == CONNECTED && events[0].subState == VDC_SUB_NO_FAILURE &&
                       events[0].text.empty());
        SCENARIO_CHECK(listener.downs().empty());

        // The request of the direct road: no proxy, no mapped address, the probe's socket.
        std::string probeAddress;
        int probePort = 0;
        TunnelEngine::onEngineThread([&](std::string&) {
            probeAddress = LanUtil::getLocalUdpAddress();
            probePort = LanUtil::getLocalUdpPort();
            return 1;
        });
        const std::vector<TunnelServerProcess::ControlFrame> requests = s.server->controlFrames(GET_CLIENT_CONFIG);
        SCENARIO_CHECK(requests.size() == 1);
        if (!requests.empty()) {
            const std::vector<std::string> fields = splitFields(requests[0].payload);
            SCENARIO_CHECK(fields.size() == 8);
            if (fields.size() == 8) {
                SCENARIO_CHECK(fields[0] == "3.0.0-0078");
                SCENARIO_CHECK(fields[1] == "" && fields[2] == "0" && fields[6] == "");
                SCENARIO_CHECK(fields[4] == "");
                SCENARIO_CHECK(probePort > 0);
                SCENARIO_CHECK(fields[5] == probeAddress && !probeAddress.empty());
                SCENARIO_CHECK(fields[7] == std::to_string(probePort));
            }
        }

        VdcEventState state = VDC_NO_STATE_CHANGE;
        SCENARIO_CHECK(s.engine->stack()->vdcGetStatus(&state) == 1);
        SCENARIO_CHECK(state == VDC_STATE_CONNECTED);
        // The port is the SIP proxy's tunnel's: it holds the tunnel once STUN, which never
        // answers here, has given up on UDP.
        int localPort = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (s.engine->config()->vdcGetLocalTunnelPort(&localPort) == 1 && localPort == 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        SCENARIO_CHECK(localPort > 0 && establishedOnLoopback(localPort, s.server->tcpPort()));

        SCENARIO_CHECK(s.serverAddresses() == "127.0.0.1,127.0.0.9");
        SCENARIO_CHECK(s.engine->savedConfig().find("proxyServerAddresses=127.0.0.1,127.0.0.9") != std::string::npos);
    });
}

// With tunnel redirects disabled the server's list changes neither the setting nor the file.
TEST(ControlTunnelPeer, WithRedirectDisabledTheServerListIsNotStored)
{
    runInFreshProcess([](Checks& checks) {
        TunnelEngineSettings settings;
        settings.disableTunnelRedirect = true;
        Scenario s(checks, settings);
        SCENARIO_CHECK(s.server->setConfigField(0, "127.0.0.1}]127.0.0.9"));
        RecordingTunnelListener listener;
        SCENARIO_CHECK(s.start(listener));
        SCENARIO_CHECK(s.eventArrives(CONNECTED));
        SCENARIO_CHECK(s.serverAddresses() == "127.0.0.1");
        SCENARIO_CHECK(s.engine->savedConfig().find("127.0.0.9") == std::string::npos);
    });
}

// SIP text travels whole both ways, ";;" included: out as the last field of SIP_REQUEST, back
// as the last field of SIP_RESPONSE to the SIP listener.
TEST(ControlTunnelPeer, SipTextWithFieldSeparatorsTravelsWholeBothWays)
{
    runInFreshProcess([](Checks& checks) {
        Scenario s(checks);
        SCENARIO_CHECK(s.server->sipEcho(true));
        RecordingTunnelListener listener(true);
        SCENARIO_CHECK(s.start(listener));
        SCENARIO_CHECK(s.listenerUpsReach(listener, 1));

        const std::string sip = "INVITE sip:bob@example.com SIP/2.0\r\nVia: SIP/2.0/UDP h;;branch=z9\r\n"
                                "Subject: a;;b;;\r\n\r\nv=0;;";
        int sent = 0;
        TunnelEngine::onEngineThread([&](std::string&) {
            sent = listener.tunnel() != nullptr && listener.tunnel()->sendSipMsg("call-1", sip) ? 1 : 0;
            return 1;
        });
        SCENARIO_CHECK(sent == 1);
        SCENARIO_CHECK(s.server->waitForControlFrame(SIP_REQUEST));
        const std::vector<TunnelServerProcess::ControlFrame> requests = s.server->controlFrames(SIP_REQUEST);
        SCENARIO_CHECK(!requests.empty() && requests[0].payload == "<usr>;;call-1;;" + sip);

        SCENARIO_CHECK(netpeer::waitUntil([&] { return !listener.sip().empty(); }, WAIT_MS));
        const std::vector<std::string> received = listener.sip();
        SCENARIO_CHECK(received.size() == 1 && received[0] == sip);
    });
}

// Keep-alive answers withheld: the application hears connecting with the keep-alive sub-state,
// the tunnel logs in again and is connected again once the answers come.
TEST(ControlTunnelPeer, MissingKeepAliveAnswersReconnectTheTunnel)
{
    runInFreshProcess([](Checks& checks) {
        TunnelEngineSettings settings;
        settings.keepAliveMs = KEEP_ALIVE_MS;
        Scenario s(checks, settings);
        SCENARIO_CHECK(s.server->withhold(KEEP_ALIVE_REQUEST, true));
        RecordingTunnelListener listener;
        SCENARIO_CHECK(s.start(listener));
        SCENARIO_CHECK(s.eventArrives(CONNECTED));
        SCENARIO_CHECK(s.eventArrives(CONNECTING, ConnectError::KEEP_ALIVE_MISSING->code));
        SCENARIO_CHECK(s.server->withhold(KEEP_ALIVE_REQUEST, false));
        SCENARIO_CHECK(s.loginsReach(2));
        SCENARIO_CHECK(s.eventArrives(CONNECTED, VDC_SUB_NO_FAILURE, 2));
        SCENARIO_CHECK(s.listenerUpsReach(listener, 2));
        const std::vector<std::string> downs = listener.downs();
        SCENARIO_CHECK(!downs.empty() && downs[0] == "KEEP_ALIVE_MISSING");
    });
}

// The server drops the connection: connecting with the lost-connection sub-state, a new login
// after the first back-off, connected again.
TEST(ControlTunnelPeer, ADroppedConnectionReconnectsAfterTheFirstBackOff)
{
    runInFreshProcess([](Checks& checks) {
        Scenario s(checks);
        RecordingTunnelListener listener;
        SCENARIO_CHECK(s.start(listener));
        SCENARIO_CHECK(s.eventArrives(CONNECTED));
        const auto dropped = std::chrono::steady_clock::now();
        SCENARIO_CHECK(s.server->drop());
        SCENARIO_CHECK(s.eventArrives(CONNECTING, ConnectError::TCP_LOST->code));
        SCENARIO_CHECK(s.loginsReach(2, 2 * WAIT_MS));
        const auto waited = std::chrono::steady_clock::now() - dropped;
        SCENARIO_CHECK(waited >= std::chrono::milliseconds(3500));
        SCENARIO_CHECK(s.eventArrives(CONNECTED, VDC_SUB_NO_FAILURE, 2));
        SCENARIO_CHECK(s.listenerUpsReach(listener, 2));
        const std::vector<std::string> downs = listener.downs();
        SCENARIO_CHECK(downs.size() == 1 && downs[0] == "TCP_LOST");
    });
}

// A status-0 answer to the client configuration is a failure: connecting with the control
// tunnel's sub-state for it and a new login; connected once the server answers properly.
TEST(ControlTunnelPeer, AFailedClientConfigurationAnswerReconnects)
{
    runInFreshProcess([](Checks& checks) {
        Scenario s(checks);
        SCENARIO_CHECK(s.server->fail(GET_CLIENT_CONFIG, "no-config-for-you"));
        RecordingTunnelListener listener;
        SCENARIO_CHECK(s.start(listener));
        SCENARIO_CHECK(s.eventArrives(CONNECTING, ConnectError::TCP_LOST->code));
        SCENARIO_CHECK(s.server->fail(GET_CLIENT_CONFIG, "off"));
        SCENARIO_CHECK(s.engine->events().count(CONNECTED) == 0);
        SCENARIO_CHECK(listener.ups() == 0);
        SCENARIO_CHECK(s.loginsReach(2, 2 * WAIT_MS));
        SCENARIO_CHECK(s.eventArrives(CONNECTED));
        SCENARIO_CHECK(s.listenerUpsReach(listener, 1));
        SCENARIO_CHECK(listener.ups() == 1);
    });
}

// Refusals end the tunnel with the failed state and a sub-state of their own, and the listener
// hears the tunnel down: first a rejected login.
TEST(ControlTunnelPeer, ARejectedLoginFailsTheTunnel)
{
    runInFreshProcess([](Checks& checks) {
        Scenario s(checks, {}, "reject");
        RecordingTunnelListener listener;
        SCENARIO_CHECK(s.start(listener));
        SCENARIO_CHECK(s.eventArrives(FAILED, ConnectError::VD_AUTH_REJECT->code));
        SCENARIO_CHECK(s.engine->events().count(CONNECTED) == 0);
        SCENARIO_CHECK(listener.ups() == 0);
        SCENARIO_CHECK(netpeer::waitUntil([&] { return !listener.downs().empty(); }, WAIT_MS));
        const std::vector<std::string> downs = listener.downs();
        SCENARIO_CHECK(!downs.empty() && downs[0] == "VD_AUTH_REJECT");
    });
}

// Then the server's "DisableClient" on a connected tunnel.
TEST(ControlTunnelPeer, DisableClientFromTheServerFailsTheTunnelAndTellsTheListener)
{
    runInFreshProcess([](Checks& checks) {
        Scenario s(checks);
        RecordingTunnelListener listener;
        SCENARIO_CHECK(s.start(listener));
        SCENARIO_CHECK(s.eventArrives(CONNECTED));
        SCENARIO_CHECK(s.server->sendClientMsg("-", "DisableClient", "maintenance", "-"));
        SCENARIO_CHECK(s.eventArrives(FAILED, ConnectError::DISABLED_BY_ZRV->code));
        SCENARIO_CHECK(netpeer::waitUntil([&] { return !listener.downs().empty(); }, WAIT_MS));
        const std::vector<std::string> downs = listener.downs();
        SCENARIO_CHECK(downs.size() == 1 && downs[0] == "DISABLED_BY_ZRV");
        // Closed for good: no new login follows.
        SCENARIO_CHECK(!s.loginsReach(2, 1000));
    });
}
