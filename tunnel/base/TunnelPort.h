#pragma once

#include <string>

// One tunnel-server port of the settings and whether it runs TLS.
class TunnelPort {
public:
    TunnelPort(int port, bool useSsl) : port(port), useSsl(useSsl) {}
    // "port:flag"; only the exact flag "true" turns TLS on.
    explicit TunnelPort(const std::string& entry);
    virtual ~TunnelPort() = default;

    int getPort() const { return port; }
    bool isSsl() const { return useSsl; }
    // "port:true" or "port:false".
    std::string toString() const;

private:
    int port;
    bool useSsl;
};
