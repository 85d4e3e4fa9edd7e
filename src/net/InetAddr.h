#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <string>

// An IPv4 address and port, kept as the socket-address structure the socket calls take.
// Port and address are stored in network byte order; every other byte is zero.
class InetAddr {
public:
    InetAddr();
    InetAddr(unsigned short port, unsigned int address);
    InetAddr(unsigned short port, const char* host);
    // "host" or "host:port"; the port follows the last ':'.
    explicit InetAddr(const char* text);

    unsigned short hport() const { return ntohs(addr_.sin_port); }
    void hport(unsigned short port) { addr_.sin_port = htons(port); }
    unsigned int haddr() const { return ntohl(addr_.sin_addr.s_addr); }
    void haddr(unsigned int address) { addr_.sin_addr.s_addr = htonl(address); }
    unsigned short nport() const { return addr_.sin_port; }
    void nport(unsigned short port) { addr_.sin_port = port; }
    unsigned int naddr() const { return addr_.sin_addr.s_addr; }
    void naddr(unsigned int address) { addr_.sin_addr.s_addr = address; }
    void family(short f) { addr_.sin_family = static_cast<sa_family_t>(f); }

    void set(unsigned short port, unsigned int address)
    {
        hport(port);
        haddr(address);
    }
    void set(const sockaddr_in* other) { addr_ = *other; }

    sockaddr* saddr() { return reinterpret_cast<sockaddr*>(&addr_); }
    const sockaddr* saddr() const { return reinterpret_cast<const sockaddr*>(&addr_); }
    static socklen_t s_addr_size() { return sizeof(sockaddr_in); }

    unsigned short get_port_number() const { return hport(); }
    void set_port_number(unsigned short port) { hport(port); }
    unsigned int get_ip_address() const { return haddr(); }

    // A dotted address is taken as it is; anything else is looked up (blocking).
    // 0.0.0.0 when the look-up finds nothing.
    void caddr(const char* host);

    std::string get_host_addr() const;
    std::string get_host_addr_port() const;
    // "a.b.c.d:port", or "a.b.c.d" for port 0; cut to the buffer.
    void addr_to_string(char* buffer, std::size_t size) const;

    bool operator==(const InetAddr& other) const
    {
        return addr_.sin_port == other.addr_.sin_port && addr_.sin_addr.s_addr == other.addr_.sin_addr.s_addr;
    }
    bool operator!=(const InetAddr& other) const { return !(*this == other); }
    // A strict order for map keys on the stored words, not a numeric order of addresses.
    bool operator<(const InetAddr& other) const
    {
        if (addr_.sin_addr.s_addr != other.addr_.sin_addr.s_addr)
            return addr_.sin_addr.s_addr < other.addr_.sin_addr.s_addr;
        return addr_.sin_port < other.addr_.sin_port;
    }

private:
    sockaddr_in addr_;
};
