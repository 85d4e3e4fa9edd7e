#pragma once

#include "cli/CliEngine.h"

#include <optional>
#include <string>
#include <vector>

namespace clitest {

// The engine's command handler as the command-line interface sees it: it writes down each call
// ("name arg arg") and answers `reply`; the SIP manager's answers are whatever the test sets
// (none: no SIP manager).
class FakeCliEngine : public CliEngine {
public:
    std::vector<std::string> calls;
    std::string reply = "set succeeded";
    std::string status; // empty: the engine cannot tell

    std::optional<int> sipPort;
    std::optional<int> tunnelPort;
    std::optional<std::string> registrations;
    std::optional<std::string> callList;
    std::optional<std::string> dump;
    std::optional<std::string> natType;
    std::optional<std::uint64_t> shed;
    std::optional<const ConnectError*> connectError;

    int setLocalIPAddress(const std::string& v, std::string& r) override { return note("setLocalIPAddress " + v, r); }
    int setSipPort(int v, std::string& r) override { return note("setSipPort " + std::to_string(v), r); }
    int setAlwaysTunnelMedia(int v, std::string& r) override
    {
        return note("setAlwaysTunnelMedia " + std::to_string(v), r);
    }
    int setLogLevel(const std::string& v, std::string& r) override { return note("setLogLevel " + v, r); }
    int setSignalingMode(const std::string& v, std::string& r) override { return note("setSignalingMode " + v, r); }
    int setServiceMode(bool v, std::string& r) override { return note("setServiceMode " + std::to_string(v), r); }
    int setIceEnabled(int v, std::string& r) override { return note("setIceEnabled " + std::to_string(v), r); }
    int setStunEnabled(int v, std::string& r) override { return note("setStunEnabled " + std::to_string(v), r); }
    int setTurnEnabled(int v, std::string& r) override { return note("setTurnEnabled " + std::to_string(v), r); }
    int setMultiConfigMode(MultiConfigMode v, std::string& r) override
    {
        return note("setMultiConfigMode " + std::to_string(v), r);
    }
    int setEnableMultiOnAudio(int v, std::string& r) override
    {
        return note("setEnableMultiOnAudio " + std::to_string(v), r);
    }
    int setEnableMultiOnVideo(int v, std::string& r) override
    {
        return note("setEnableMultiOnVideo " + std::to_string(v), r);
    }
    int setH323Port(int v, std::string& r) override { return note("setH323Port " + std::to_string(v), r); }
    int setRasPort(int v, std::string& r) override { return note("setRasPort " + std::to_string(v), r); }
    int setH245Port(int v, std::string& r) override { return note("setH245Port " + std::to_string(v), r); }
    int setH46019RtpPort(int v, std::string& r) override { return note("setH46019RtpPort " + std::to_string(v), r); }
    int setIsZrqb(int v, std::string& r) override { return note("setIsZrqb " + std::to_string(v), r); }
    int setH323RegTtl(int v, std::string& r) override { return note("setH323RegTtl " + std::to_string(v), r); }
    int setNofRasServers(int v, std::string& r) override { return note("setNofRasServers " + std::to_string(v), r); }
    int setRasServerAppId(int v, std::string& r) override { return note("setRasServerAppId " + std::to_string(v), r); }
    int setProxyServerAddresses(const std::string& v, std::string& r) override
    {
        return note("setProxyServerAddresses " + v, r);
    }
    int setStunServers(const std::string& v, std::string& r) override { return note("setStunServers " + v, r); }
    int setTurnServers(const std::string& v, std::string& r) override { return note("setTurnServers " + v, r); }
    int setH46018Servers(const std::string& v, std::string& r) override { return note("setH46018Servers " + v, r); }
    int setUser(const std::string& u, const std::string& p, std::string& r) override
    {
        return note("setUser " + u + " " + p, r);
    }
    int setTurnCredentials(const std::string& u, const std::string& realm, const std::string& p,
                           std::string& r) override
    {
        return note("setTurnCredentials " + u + " " + realm + " " + p, r);
    }
    int setTurnCredentials() override
    {
        calls.push_back("setTurnCredentials");
        return 1;
    }
    int getStatus(Event::EventState*, std::string*, std::string& r) override
    {
        r = status;
        return status.empty() ? 0 : 1;
    }

    std::optional<int> sipListenPort() override { return sipPort; }
    std::optional<int> localTunnelPort() override { return tunnelPort; }
    std::optional<std::string> registrationListing() override { return registrations; }
    std::optional<std::string> callListing() override { return callList; }
    std::optional<std::string> sipDump() override { return dump; }
    std::optional<std::uint64_t> sipMessagesShed() override { return shed; }
    std::optional<std::string> natTypeName() override { return natType; }
    std::optional<const ConnectError*> tunnelConnectError() override { return connectError; }

    // Makes the engine look like one that runs its SIP manager, with nothing to list.
    void runSipManager()
    {
        sipPort = 5099;
        registrations = "";
        callList = "";
        dump = "********** SIP DUMP *************";
        shed = 0;
        natType = "Open";
        connectError = nullptr;
    }

private:
    int note(const std::string& call, std::string& r)
    {
        calls.push_back(call);
        r = reply;
        return 1;
    }
};

} // namespace clitest
