#pragma once

#include <list>
#include <string>

// One entry of a PAC answer: go DIRECT to the queried URL's host and port, or through a PROXY
// or SOCKS server.
class ProxyInfo {
public:
    enum Connectivity { DIRECT = 0, PROXY = 1, SOCKS = 2 };

    ProxyInfo(std::string host, unsigned short port, Connectivity kind);
    // "host" or "host:port"; without a port 80, for every kind.
    ProxyInfo(std::string hostAndPort, Connectivity kind);

    // The answer text of FindProxyForURL, "PROXY a:1; DIRECT" and the like, in its order. A
    // DIRECT entry takes the host and port of the queried url.
    static std::list<ProxyInfo> parsePacEntries(const std::string& result, std::string url);
    // One piece of the answer; a piece without a keyword keeps the kind of the one before.
    static ProxyInfo parsePacEntry(const std::string& entry, std::string url, Connectivity previous);

    // "DIRECT", or "PROXY host:port" / "SOCKS host:port" (no ":port" for port 0).
    std::string toString() const;

    const std::string& getHost() const { return host_; }
    unsigned short getPort() const { return port_; }
    Connectivity getKind() const { return kind_; }
    bool operator==(const ProxyInfo& other) const = default;

private:
    std::string host_;
    unsigned short port_;
    Connectivity kind_;
};
