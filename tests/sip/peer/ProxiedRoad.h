#pragma once

// A sipp softphone and a sipp SIP server with the engine's proxy between them on loopback, and
// the messages of their traces.

#include "sip/CProxy.h"
#include "sip/ProxyEngine.h"
#include "sipstack/SipMessage.h"
#include "sipstack/peer/SippProcess.h"
#include "support/ReactorLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace proxiedsipp {

using sippeer::SippProcess;

struct Traced {
    bool received;
    std::unique_ptr<sipstack::SipMessage> message;
};

// The messages of a sipp message trace, in order, each marked received or sent.
inline std::vector<Traced> tracedMessages(const std::string& trace)
{
    std::vector<Traced> messages;
    const std::regex header("(UDP|TCP) message (received|sent) [^\\n]*\\n\\n");
    for (auto it = std::sregex_iterator(trace.begin(), trace.end(), header); it != std::sregex_iterator(); ++it) {
        const std::size_t begin = static_cast<std::size_t>(it->position() + it->length());
        const std::size_t end = trace.find("\n-----------------", begin);
        std::string text = trace.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        // sipp writes the message with the line ends it had; make them CRLF for the parser.
        text = std::regex_replace(text, std::regex("\r?\n"), "\r\n");
        std::unique_ptr<sipstack::SipMessage> message = sipstack::SipMessage::make(text);
        if (message != nullptr) {
            messages.push_back({(*it)[2] == "received", std::move(message)});
        }
    }
    return messages;
}

inline std::vector<const sipstack::SipMessage*> select(const std::vector<Traced>& traced, bool received,
                                                       const std::string& firstLineStart)
{
    std::vector<const sipstack::SipMessage*> found;
    for (const Traced& entry : traced) {
        if (entry.received == received && entry.message->encode().rfind(firstLineStart, 0) == 0) {
            found.push_back(entry.message.get());
        }
    }
    return found;
}

// A started proxy whose service SIP server is the sipp server, and the two sipp runs around it.
class ProxiedRoad {
public:
    explicit ProxiedRoad(SippProcess::Options serverOptions) : server(std::move(serverOptions)) {}

    bool start()
    {
        if (!server.start()) {
            return false;
        }
        (void)engine.config.setProxyServersSipAddress("127.0.0.1:" + std::to_string(server.port()));
        proxy = std::make_unique<CProxy>(&engine.config);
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
    SippProcess server;
    std::unique_ptr<CProxy> proxy;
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
