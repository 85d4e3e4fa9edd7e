// A library host stops and starts the engine through the exported API (the stack table's lock
// stops the subsystems, unlock starts them again) many times over, each time with its tunnel to
// the test service up and softphones registered through it, and either a second registration
// still waiting for the service or a call up when the stop comes: the descriptors and ports the
// process holds must not grow from run to run. What the stops leave in memory the sanitizer
// build's leak check finds when the scenario's process ends.

#include "e2e/peer/ProcessHoldings.h"
#include "net/peer/PeerUtil.h"
#include "sdk/base/TessaronClient.h"
#include "sdk/base/vdcSdk.h"
#include "sdk/core/Subsystems.h"
#include "sdkbase/FreshProcess.h"
#include "sdkbase/peer/TunnelEngine.h"
#include "sip/SipManager.h"
#include "sipstack/peer/SippProcess.h"
#include "support/LoopbackSocket.h"
#include "support/PortBlock.h"
#include "tunnel/base/peer/ServerAccount.h"
#include "tunnel/base/peer/TunnelServerProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>

namespace enginerestart {

const char* const REALM = "engine-restart.test";
// Message type code of a registration, as the service's docstring gives it.
const int REGISTER_USER = 12;
const int JOIN_LEG = 22;
// What the service's SIP side says its address is; nothing listens there.
const char* const SERVICE_SIP_ADDRESS = "127.0.0.1:5060";
const int CYCLES = 50;
// Generous: only a fault makes a wait last that long.
const int WAIT_MS = 20000;

// A softphone's UDP socket that writes its REGISTERs by hand.
class Softphone {
public:
    Softphone() { fd_ = testsupport::bindLoopback(SOCK_DGRAM, port_); }
    ~Softphone() { ::close(fd_); }
    Softphone(const Softphone&) = delete;
    Softphone& operator=(const Softphone&) = delete;

    bool ready() const { return fd_ >= 0; }

    // The Contact names the port given, or this socket's.
    void sendRegister(const std::string& user, int cseq, int enginePort, int contactPort = 0) const
    {
        contactPort = contactPort != 0 ? contactPort : port_;
        const std::string aor = "sip:" + user + "@127.0.0.1";
        const std::string branch = "z9hG4bK-" + user + "-" + std::to_string(cseq);
        const std::string text = "REGISTER sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                                 std::to_string(port_) + ";branch=" + branch + ";rport\r\nFrom: <" + aor +
                                 ">;tag=" + user + "\r\nTo: <" + aor + ">\r\nCall-ID: restart-" + user +
                                 "\r\nCSeq: " + std::to_string(cseq) + " REGISTER\r\nContact: <sip:" + user +
                                 "@127.0.0.1:" + std::to_string(contactPort) +
                                 ">\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n";
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(enginePort));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    // The status of the first final answer to the user's REGISTERs from that CSeq number on
    // within the time, provisional ones skipped; 0: none. Late answers to earlier ones are skipped.
    int finalStatus(const std::string& user, int fromCseq, int timeoutMs) const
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
                text.find("Call-ID: restart-" + user + "\r\n") != std::string::npos && cseqOf(text) >= fromCseq)
                return std::stoi(text.substr(8, 3));
        }
        return 0;
    }

private:
    static int cseqOf(const std::string& text)
    {
        const std::size_t at = text.find("\r\nCSeq: ");
        return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 8);
    }

    int fd_ = -1;
    int port_ = 0;
};

// The test service with its SIP side a registrar, and an engine started through the exported
// API that tunnels to it; on a failed check the logs of both go to standard error.
class Scenario {
public:
    explicit Scenario(Checks& checks) : checks(checks)
    {
        netpeer::ignoreSigpipe();
        server = std::make_unique<tunnelpeer::TunnelServerProcess>(tunnelpeer::TunnelServerProcess::controlOptions(REALM));
        SCENARIO_CHECK(server->error().empty() && server->command("sip service"));
        enginepeer::TunnelEngineSettings settings;
        settings.serverPort = server->tcpPort();
        settings.realm = REALM;
        settings.user = tunnelpeer::USER;
        settings.password = tunnelpeer::PASSWORD;
        engine = std::make_unique<enginepeer::TunnelEngine>(settings);
        SCENARIO_CHECK(engine->error().empty());
    }
    ~Scenario()
    {
        if (checks.failures > 0)
            std::fprintf(stderr, "--- service\n%s\n--- engine\n%s\n", server->log().c_str(),
                         engine->logTail(20000).c_str());
        engine.reset();
        server.reset();
    }

    static int sipPort()
    {
        return enginepeer::TunnelEngine::onEngineThread([](std::string&) {
            const SipManager* sip = Subsystems::getSipMgr();
            return sip != nullptr ? static_cast<int>(sip->getSipPort()) : 0;
        });
    }

    // Registers the user through the engine's tunnel, the REGISTER sent again each second
    // until the engine forwards it (the tunnel comes up after the start); the final status.
    int registerUser(const std::string& user, int contactPort = 0)
    {
        const int port = sipPort();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
        const int first = cseq_ + 1;
        int status = 0;
        while (status == 0 && std::chrono::steady_clock::now() < deadline) {
            phone.sendRegister(user, ++cseq_, port, contactPort);
            status = phone.finalStatus(user, first, 1000);
        }
        return status;
    }

    // A registration the service holds back: the engine still waits for its answer.
    bool leaveRegistrationPending(const std::string& user)
    {
        if (!server->delay(REGISTER_USER, 10 * WAIT_MS))
            return false;
        const std::size_t seen = registrationsAsked(user);
        phone.sendRegister(user, ++cseq_, sipPort());
        return netpeer::waitUntil([&] { return registrationsAsked(user) > seen; }, WAIT_MS);
    }

    // The registrations of the user the service was asked for so far.
    std::size_t registrationsAsked(const std::string& user) const
    {
        std::size_t count = 0;
        for (const auto& frame : server->controlFrames(REGISTER_USER))
            count += frame.payload.rfind(user + "@", 0) == 0 ? 1 : 0;
        return count;
    }

    // Stopped: what the process holds comes down to what it held after the first stop once the
    // stop's deferred work is done. The first stop sets that baseline, taken once the engine
    // thread has run as many passes as the engine gives such work when it ends.
    bool holdsNoMoreThanAfterTheFirstStop()
    {
        ++stops_;
        if (!baseline_) {
            for (int pass = 0; pass < TessaronClient::FINAL_PASSES; ++pass)
                (void)enginepeer::TunnelEngine::onEngineThread([](std::string&) { return 1; });
            baseline_ = e2epeer::ProcessHoldings::now();
            return true;
        }
        e2epeer::ProcessHoldings held;
        if (netpeer::waitUntil(
                [&] {
                    held = e2epeer::ProcessHoldings::now();
                    return held.noMoreThan(*baseline_);
                },
                WAIT_MS))
            return true;
        std::fprintf(stderr, "stopped %d times: %s\nthe first time: %s\n", stops_, held.text().c_str(),
                     baseline_->text().c_str());
        return false;
    }

    Checks& checks;
    std::unique_ptr<tunnelpeer::TunnelServerProcess> server;
    std::unique_ptr<enginepeer::TunnelEngine> engine;
    Softphone phone;

private:
    int cseq_ = 0;
    int stops_ = 0;
    std::optional<e2epeer::ProcessHoldings> baseline_;
};

} // namespace enginerestart

using enginerestart::CYCLES;
using enginerestart::REGISTER_USER;
using enginerestart::Scenario;

// A call up between two softphones of the engine, its media legs joined at the service, when
// the engine stops: the same holds.
TEST(EngineRestartPeer, FiftyStopsAndStartsDuringACallKeepDescriptorsAndPortsFlat)
{
    runInFreshProcess([](Checks& checks) {
        Scenario s(checks);
        SCENARIO_CHECK(s.phone.ready());
        SCENARIO_CHECK(s.server->setConfigField(1, enginerestart::SERVICE_SIP_ADDRESS) &&
                       s.server->command(std::string("sip router ") + enginerestart::SERVICE_SIP_ADDRESS) &&
                       s.server->setMediaMode("pair"));
        SCENARIO_CHECK(s.engine->config()->vdcSetSignalingMode(VDC_SIGNALING_TUNNELED) == 1);
        SCENARIO_CHECK(s.engine->config()->vdcSetAlwaysTunnelMedia(1) == 1);
        sippeer::SippProcess::Options calleeOptions;
        calleeOptions.role = sippeer::SippProcess::Role::Server;
        calleeOptions.scenario = "uas-invite.xml";
        calleeOptions.calls = 0;
        calleeOptions.lingerMs = 0;
        calleeOptions.timeLimit = std::chrono::seconds(280);
        sippeer::SippProcess callee(calleeOptions);
        SCENARIO_CHECK(callee.start());
        SCENARIO_CHECK(s.engine->start());
        VdcStackTable* stack = s.engine->stack();
        if (checks.failures > 0 || stack == nullptr)
            return;

        const testsupport::PortBlock callerPort(1);
        for (int cycle = 0; cycle < CYCLES && checks.failures == 0; ++cycle) {
            SCENARIO_CHECK(s.registerUser("sipp", callerPort.first()) == 200);
            SCENARIO_CHECK(s.registerUser("bob", callee.port()) == 200);
            sippeer::SippProcess::Options callerOptions;
            callerOptions.scenario = "uac-proxied-call-bye-received.xml";
            callerOptions.extraArguments = {"-s", "bob"};
            callerOptions.port = callerPort.first();
            callerOptions.remotePort = Scenario::sipPort();
            callerOptions.timeLimit = std::chrono::seconds(30);
            sippeer::SippProcess caller(callerOptions);
            SCENARIO_CHECK(caller.start());
            // Both sides of the call joined their legs.
            const std::size_t joined = 2 * static_cast<std::size_t>(cycle + 1);
            SCENARIO_CHECK(s.server->waitForControlFrame(enginerestart::JOIN_LEG, joined, enginerestart::WAIT_MS));
            SCENARIO_CHECK(stack->vdcLock() == 1);

            SCENARIO_CHECK(s.holdsNoMoreThanAfterTheFirstStop());
            SCENARIO_CHECK(stack->vdcUnlock() == 1);
        }
        SCENARIO_CHECK(stack->vdcStop() == 1);
    });
}

// The first stopped state is the baseline: every later one holds no more descriptors and no
// more bound ports than it did.
TEST(EngineRestartPeer, FiftyStopsAndStartsWithARegistrationUpKeepDescriptorsAndPortsFlat)
{
    runInFreshProcess([](Checks& checks) {
        Scenario s(checks);
        SCENARIO_CHECK(s.phone.ready());
        // Discovery never answers; the softphone's signalling need not wait for it to give up.
        SCENARIO_CHECK(s.engine->config()->vdcSetSignalingMode(VDC_SIGNALING_TUNNELED) == 1);
        SCENARIO_CHECK(s.engine->start());
        VdcStackTable* stack = s.engine->stack();
        if (checks.failures > 0 || stack == nullptr)
            return;

        for (int cycle = 0; cycle < CYCLES && checks.failures == 0; ++cycle) {
            SCENARIO_CHECK(s.server->delay(REGISTER_USER, 0));
            const int status = s.registerUser("alice");
            if (status != 200)
                std::fprintf(stderr, "cycle %d: the registration was answered %d\n", cycle + 1, status);
            SCENARIO_CHECK(status == 200);
            SCENARIO_CHECK(s.leaveRegistrationPending("bob"));
            SCENARIO_CHECK(stack->vdcLock() == 1);

            SCENARIO_CHECK(s.holdsNoMoreThanAfterTheFirstStop());
            SCENARIO_CHECK(stack->vdcUnlock() == 1);
        }
        SCENARIO_CHECK(stack->vdcStop() == 1);
    });
}
