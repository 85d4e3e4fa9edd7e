#pragma once

// A sipp softphone and a sipp SIP server with the engine's proxy between them on loopback.

#include "sip/CProxyImpl.h"
#include "sip/ProxyEngine.h"
#include "sipstack/peer/SippProcess.h"
#include "support/ReactorLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace proxiedsipp {

using sippeer::SippProcess;

// A started proxy whose service SIP server is the sipp server, and the two sipp runs around it.
class ProxiedRoad {
public:
    explicit ProxiedRoad(SippProcess::Options serverOptions) : server(std::move(serverOptions)) {}

    // Calls keep the softphones' own media: no STUN or TURN sessions and no ICE.
    void keepSoftphoneMedia()
    {
        (void)engine.config.enableStunMedia(false);
        (void)engine.config.enableTurnMedia(false);
        (void)engine.config.setIceEnabled(false);
    }

    bool start()
    {
        if (!server.start()) {
            return false;
        }
        const int service = servicePort > 0 ? servicePort : server.port();
        (void)engine.config.setProxyServersSipAddress("127.0.0.1:" + std::to_string(service));
        proxy = std::make_unique<CProxyImpl>(&engine.config);
        proxy->start();
        return proxy->isRunning();
    }

    // The client's run and then the server's end, while the engine's reactor turns here.
    void run(SippProcess::Options clientOptions)
    {
        clientOptions.remotePort = proxy->getSipPort();
        std::atomic<bool> finished{false};
        std::thread runs([&] {
            SippProcess client(std::move(clientOptions));
            clientOutcome = client.run();
            clientTrace = client.messages();
            clientReport = client.report();
            serverOutcome = server.finish();
            finished = true;
        });
        // The proxy answers only while the reactor turns, so it turns until both sipps ended
        // (each is killed at its time limit), however slow the machine.
        const bool inTime = testsupport::runUntil(
            engine.reactor, [&] { return finished.load(); }, 120.0);
        while (!finished.load()) {
            (void)testsupport::runUntil(
                engine.reactor, [&] { return finished.load(); }, 1.0);
        }
        runs.join();
        EXPECT_TRUE(inTime) << "sipp ran longer than two minutes";
        proxy->stop();
    }

    siptest::ProxyEngine engine;
    // The service's SIP port when another peer than the sipp server plays the service; 0: the
    // sipp server does.
    int servicePort = 0;
    SippProcess server;
    std::unique_ptr<CProxyImpl> proxy;
    SippProcess::Outcome clientOutcome;
    SippProcess::Outcome serverOutcome;
    std::string clientTrace;
    std::string clientReport;
};

inline SippProcess::Options sippServer(const std::string& scenario)
{
    SippProcess::Options o;
    o.role = SippProcess::Role::Server;
    o.scenario = scenario;
    o.calls = 0;
    o.lingerMs = 0;
    return o;
}

inline SippProcess::Options sippClient(const std::string& scenario, std::vector<std::string> arguments)
{
    SippProcess::Options o;
    o.scenario = scenario;
    o.extraArguments = std::move(arguments);
    return o;
}

} // namespace proxiedsipp
