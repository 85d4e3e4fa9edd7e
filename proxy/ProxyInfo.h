#pragma once

#include <list>
#include <string>

// One entry of a PAC answer: go DIRECT to the queried URL's host and port, or through a PROXY
// or SOCKS server.
class ProxyInfo {
public:
    enum Connectivity { DIRECT = 0, PROXY = 1, SOCKS = 2 };

    ProxyInfo(std::string host, unsigned short port, Connectivity kind);
};
