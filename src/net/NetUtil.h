#pragma once

#include "net/InetAddr.h"

#include <string>
#include <vector>

// Static IPv4 address helpers: text forms, address tests, the machine's own addresses and the
// probe for the active local address. Everything here blocks on the resolver.
class NetUtil {
public:
    static long long htonll(const long long& value);
    static InetAddr parseAddress(const std::string& text, unsigned short defaultPort);
    static std::string dumpAdr(const InetAddr& addr);

    static bool isAddressForAllAdapters(const char* text);
    static bool isValidAddress(const char* text);
    // Exactly 127.0.0.1: another address of the loopback range is another host as far as the
    // proxy's origin checks go (test peers live on 127.0.0.2).
    static bool isLoopbackAddress(const char* text);
    static bool isLoopbackAddress(const std::string& text);
    static bool isLocalAddress(const char* text);
    static bool isLocalAddress(InetAddr& addr);
    static bool isNumericIpAddress(const char* text);

    static std::string getHostName();
    static std::vector<std::string> getIpAddressList(const char* host, const char* service);
    // The addresses of the machine's interfaces, then those of its own host entry.
    static std::vector<std::string> getIPAddresses();
    static InetAddr getLocalAddress();
    static std::string getHostAddress();
    static std::string probeActiveAddress(std::string proxyUrl, std::string pacUrl, std::string serverList);
    // The local address the system would send from to reach a numeric IPv4 address: loopback for
    // a peer on this host's loopback, the interface's own address for one on a local network.
    // Empty for a host name (nothing is resolved), an unspecified address or no route.
    static std::string localAddressTowards(const std::string& peer);

    // The configured local host address; empty unless the configuration sets one.
    static std::string myLocalHostAddress;

private:
    static std::vector<std::string> getInterfaceAddresses();
};
