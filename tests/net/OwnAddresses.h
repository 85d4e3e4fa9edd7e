#pragma once

// The machine's own addresses found without the code under test, for the address tests.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace nettest {

// The addresses of the machine's up IPv4 interfaces, in the order the system lists them.
inline std::vector<std::string> interfaceAddresses(bool withLoopback)
{
    std::vector<std::string> list;
    ifaddrs* interfaces = nullptr;
    if (::getifaddrs(&interfaces) != 0)
        return list;
    for (const ifaddrs* i = interfaces; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_UP) == 0)
            continue;
        const in_addr address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
        if (withLoopback || (ntohl(address.s_addr) >> 24) != 127) {
            char text[INET_ADDRSTRLEN];
            list.emplace_back(::inet_ntop(AF_INET, &address, text, sizeof text));
        }
    }
    ::freeifaddrs(interfaces);
    return list;
}

// The local end the kernel picks for a datagram socket connected to `target` (nothing is sent).
inline std::string routeSource(const char* target)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(80);
    ::inet_pton(AF_INET, target, &to.sin_addr);
    std::string result;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
        char text[INET_ADDRSTRLEN];
        result = ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    }
    ::close(fd);
    return result;
}

inline bool contains(const std::vector<std::string>& list, const std::string& item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

} // namespace nettest
