#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace netpeer {

using Bytes = std::vector<unsigned char>;

// Hand-made DNS messages for the tests and their peers, written straight from the wire format.
// Answer records made by record() name their owner with a pointer to the question (offset 12).
namespace dnswire {

inline Bytes encodeName(const std::string& dottedName)
{
    Bytes out;
    std::stringstream labels(dottedName);
    std::string label;
    while (std::getline(labels, label, '.')) {
        if (label.empty())
            continue;
        out.push_back(static_cast<unsigned char>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
    }
    out.push_back(0);
    return out;
}

inline void put16(Bytes& out, unsigned value)
{
    out.push_back(static_cast<unsigned char>(value >> 8));
    out.push_back(static_cast<unsigned char>(value));
}

inline void put32(Bytes& out, uint32_t value)
{
    put16(out, value >> 16);
    put16(out, value & 0xffff);
}

inline Bytes query(uint16_t id, const std::string& name, unsigned type)
{
    Bytes out;
    put16(out, id);
    put16(out, 0x0100); // recursion desired
    put16(out, 1);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    Bytes qname = encodeName(name);
    out.insert(out.end(), qname.begin(), qname.end());
    put16(out, type);
    put16(out, 1);
    return out;
}

// The question of a query (name, type, class), as a response has to echo it.
inline Bytes questionOf(const Bytes& query)
{
    size_t pos = 12;
    while (pos < query.size() && query[pos] != 0)
        pos += query[pos] + 1;
    size_t end = pos + 1 + 4;
    if (end > query.size())
        return {};
    return Bytes(query.begin() + 12, query.begin() + static_cast<long>(end));
}

// A response header and the echoed question; ancount answers are to be appended.
inline Bytes responseHeader(const Bytes& query, unsigned rcode, unsigned ancount)
{
    Bytes out;
    out.push_back(query.size() > 1 ? query[0] : 0);
    out.push_back(query.size() > 1 ? query[1] : 0);
    put16(out, 0x8180 | (rcode & 0xf));
    put16(out, 1);
    put16(out, ancount);
    put16(out, 0);
    put16(out, 0);
    Bytes question = questionOf(query);
    out.insert(out.end(), question.begin(), question.end());
    return out;
}

inline Bytes record(unsigned type, uint32_t ttl, const Bytes& rdata)
{
    Bytes out{0xc0, 0x0c};
    put16(out, type);
    put16(out, 1);
    put32(out, ttl);
    put16(out, static_cast<unsigned>(rdata.size()));
    out.insert(out.end(), rdata.begin(), rdata.end());
    return out;
}

inline Bytes srvData(unsigned priority, unsigned weight, unsigned port, const std::string& target)
{
    Bytes out;
    put16(out, priority);
    put16(out, weight);
    put16(out, port);
    Bytes name = encodeName(target);
    out.insert(out.end(), name.begin(), name.end());
    return out;
}

inline Bytes aData(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    return Bytes{a, b, c, d};
}

// One query over UDP to 127.0.0.1:port; the response, or nothing after the time-out.
inline Bytes ask(int port, const Bytes& query, int timeoutMs)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return {};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Bytes response;
    if (::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr) >= 0) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) == 1) {
            response.resize(4096);
            ssize_t n = ::recv(fd, response.data(), response.size(), 0);
            response.resize(n > 0 ? static_cast<size_t>(n) : 0);
        }
    }
    ::close(fd);
    return response;
}

// The ports of the SRV records of a response, in the order they stand in it.
inline std::vector<unsigned> srvPortsInOrder(const Bytes& response)
{
    std::vector<unsigned> ports;
    if (response.size() < 12)
        return ports;
    unsigned ancount = (response[6] << 8) | response[7];
    size_t pos = 12 + questionOf(response).size();
    for (unsigned i = 0; i < ancount; ++i) {
        if (pos + 12 > response.size() || response[pos] < 0xc0)
            break; // only the compressed owner names a server writes
        unsigned type = (response[pos + 2] << 8) | response[pos + 3];
        unsigned rdlength = (response[pos + 10] << 8) | response[pos + 11];
        if (type == 33 && pos + 12 + 6 <= response.size())
            ports.push_back((response[pos + 16] << 8) | response[pos + 17]);
        pos += 12 + rdlength;
    }
    return ports;
}

} // namespace dnswire
} // namespace netpeer
