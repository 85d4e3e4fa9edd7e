// Compiled by the module boundary tests only: code that reaches the proxy discovery's headers.

#include "proxy/ProxyInfo.h"
#include "tunnel/base/TcpParser.h"

std::string directEntry()
{
    return ProxyInfo("example.test", 80, ProxyInfo::DIRECT).toString();
}
