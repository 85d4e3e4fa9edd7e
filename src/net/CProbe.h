#pragma once

#include <string>
#include <vector>

// One run of the active-local-address probe: finds the local address through which the
// engine reaches its proxy, PAC server or signalling servers. Diagnostics go to standard
// output, not to the engine log.
class CProbe {
public:
    CProbe();

    int GetLocalHostName(std::string& name);
    std::string GetLocalHost() const;
    int GetIPAddress(const std::string& host, std::string& address);
    std::string GetLocalAddr();
    bool IsLocalAddress(std::string address);
    void ListLocalAddresses();

    std::string GetActiveAddressUDP(std::string host, std::string port);
    std::string GetActiveAddressTCP(std::string host, std::string port);
    std::string ProbeUDP(std::string proxyUrl, std::string pacUrl, std::string serverList);
    std::string ProbeTCP(std::string proxyUrl, std::string pacUrl, std::string serverList);

private:
    typedef std::string (CProbe::*Attempt)(std::string host, std::string port);

    std::string probe(Attempt attempt, const char* method, const std::string& proxyUrl, const std::string& pacUrl,
                      std::string serverList);
    std::string tryAttempt(Attempt attempt, const std::string& host, const std::string& port);
    std::string connectUdp(const std::string& host, int port);
    std::string connectTcp(const std::string& host, int port);
    std::vector<std::string> localAddresses() const;

    std::string hostName_;
    std::string hostAddress_;
    int unresolved_ = 0; // the resolver's error for the last attempt's host; 0 when it resolved
};
