/*
 * Builds an IPv4 socket address from numbers or text and turns it back into text. The other
 * constructors first run the default one, so the family and the zeroed bytes are in place before
 * port and host are filled in. Host text goes through caddr, which asks the resolver when the text
 * is not a dotted address.
 */
#include "net/InetAddr.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

InetAddr::InetAddr()
{
    std::memset(&addr_, 0, sizeof(addr_));
    addr_.sin_family = AF_INET;
}

InetAddr::InetAddr(unsigned short port, unsigned int address) : InetAddr()
{
    set(port, address);
}

InetAddr::InetAddr(unsigned short port, const char* host) : InetAddr()
{
    hport(port);
    caddr(host);
}

InetAddr::InetAddr(const char* text) : InetAddr()
{
    if (text == nullptr)
        return;
    std::string all(text);
    std::string::size_type colon = all.rfind(':');
    if (colon == std::string::npos) {
        caddr(all.c_str());
        return;
    }
    hport(static_cast<unsigned short>(std::atoi(all.c_str() + colon + 1)));
    caddr(all.substr(0, colon).c_str());
}

void InetAddr::caddr(const char* host)
{
    addr_.sin_addr.s_addr = 0;
    if (host == nullptr)
        return;
    in_addr_t numeric = inet_addr(host);
    // inet_addr's error value is also the broadcast address; both go to the resolver.
    if (numeric != INADDR_NONE) {
        addr_.sin_addr.s_addr = numeric;
        return;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr)
        return;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
            addr_.sin_addr = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
            break;
        }
    }
    freeaddrinfo(found);
}

std::string InetAddr::get_host_addr() const
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr_.sin_addr, text, sizeof(text));
    return text;
}

std::string InetAddr::get_host_addr_port() const
{
    return get_host_addr() + ":" + std::to_string(hport());
}

void InetAddr::addr_to_string(char* buffer, std::size_t size) const
{
    if (buffer == nullptr || size == 0)
        return;
    unsigned int a = haddr();
    // Host order puts the first octet in the top byte: 0x7f000001 prints as 127.0.0.1.
    int b0 = (a >> 24) & 0xff, b1 = (a >> 16) & 0xff, b2 = (a >> 8) & 0xff, b3 = a & 0xff;
    if (hport() == 0)
        std::snprintf(buffer, size, "%d.%d.%d.%d", b0, b1, b2, b3);
    else
        std::snprintf(buffer, size, "%d.%d.%d.%d:%d", b0, b1, b2, b3, hport());
}
