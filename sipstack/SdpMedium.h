#pragma once

#include "sipstack/SdpAttributes.h"

#include <optional>
#include <string>
#include <vector>

namespace sipstack {

// A c= line: network type, address type and address, with the multicast TTL and count.
struct SdpConnection {
    std::string netType = "IN";
    std::string addrType = "IP4";
    std::string address;
    std::string multicastTtl;
    std::string multicastCount;

    static SdpConnection ipv4(const std::string& address);
    // The text after "c=".
    std::string toString() const;
};

// A b= line: modifier (CT, AS, TIAS, ...) and value.
struct SdpBandwidth {
    std::string modifier;
    unsigned long value = 0;
};

// A k= line.
struct SdpKey {
    std::string method;
    std::string data;
};

// One m= section of an SDP body with its own i=, c=, b=, k= and a= lines.
class SdpMedium {
public:
    SdpMedium(std::string name, unsigned port, std::string protocol);

    const std::string& name() const { return name_; }
    unsigned port() const { return port_; }
    void setPort(unsigned port) { port_ = port; }
    // The number of ports of "m=video 49170/2 ..."; 0 when the line names none.
    unsigned portCount() const { return portCount_; }
    const std::string& protocol() const { return protocol_; }

    const std::vector<std::string>& formats() const { return formats_; }
    void addFormat(const std::string& format) { formats_.push_back(format); }
    void clearFormats() { formats_.clear(); }

    // The medium's own c= lines; empty when the session's connection applies.
    std::vector<SdpConnection>& connections() { return connections_; }
    const std::vector<SdpConnection>& connections() const { return connections_; }
    bool hasConnection() const { return !connections_.empty(); }
    // The address of the first own c= line; empty when there is none.
    std::string connectionAddress() const;
    // Replaces the medium's own c= lines with one IPv4 line of the address.
    void setConnectionAddress(const std::string& address);

    std::vector<SdpBandwidth>& bandwidths() { return bandwidths_; }
    const std::vector<SdpBandwidth>& bandwidths() const { return bandwidths_; }

    SdpAttributes& attributes() { return attributes_; }
    const SdpAttributes& attributes() const { return attributes_; }

    // Appends the m= line and the lines below it.
    void encode(std::string& out) const;

private:
    friend class SdpContents;

    // One "x=value" line with its CRLF; the b=, k= and a= lines that media and sessions share.
    static void line(std::string& out, char type, const std::string& value);
    static void lines(std::string& out, const std::vector<SdpBandwidth>& bandwidths);
    static void lines(std::string& out, const std::optional<SdpKey>& key);
    static void lines(std::string& out, const SdpAttributes& attributes);

    std::string name_;
    unsigned port_;
    unsigned portCount_ = 0;
    std::string protocol_;
    std::vector<std::string> formats_;
    std::string information_;
    std::vector<SdpConnection> connections_;
    std::vector<SdpBandwidth> bandwidths_;
    std::optional<SdpKey> key_;
    SdpAttributes attributes_;
};

} // namespace sipstack
