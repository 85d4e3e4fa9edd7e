#pragma once

#include "sipstack/SdpAttributes.h"
#include "sipstack/SdpMedium.h"

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace sipstack {

// An SDP body (RFC 4566) read by oSIP's SDP parser and held as plain values, so that copies are
// independent and every edit shows in encode().
class SdpContents {
public:
    // Null when the text is no SDP body.
    static std::unique_ptr<SdpContents> parse(std::string_view text);

    std::string encode() const;

    // The session-level c= line.
    const std::optional<SdpConnection>& connection() const { return connection_; }
    void setConnection(const std::optional<SdpConnection>& connection) { connection_ = connection; }
    // Empty when the session has no c= line.
    std::string connectionAddress() const;
    // Sets or adds the session's c= line as IPv4 with the address.
    void setConnectionAddress(const std::string& address);

    std::vector<SdpBandwidth>& bandwidths() { return bandwidths_; }
    const std::vector<SdpBandwidth>& bandwidths() const { return bandwidths_; }

    SdpAttributes& attributes() { return attributes_; }
    const SdpAttributes& attributes() const { return attributes_; }

    // The m= sections in order; assigning a new vector replaces them.
    std::vector<SdpMedium>& media() { return media_; }
    const std::vector<SdpMedium>& media() const { return media_; }

private:
    struct Origin {
        std::string username;
        std::string sessionId;
        std::string sessionVersion;
        std::string netType;
        std::string addrType;
        std::string address;
    };
    struct Time {
        std::string start;
        std::string stop;
        std::vector<std::string> repeats;
    };

    SdpContents() = default;

    std::string version_;
    Origin origin_;
    std::string sessionName_;
    std::string information_;
    std::string uri_;
    std::vector<std::string> emails_;
    std::vector<std::string> phones_;
    std::optional<SdpConnection> connection_;
    std::vector<SdpBandwidth> bandwidths_;
    std::vector<Time> times_;
    std::string zoneAdjustments_;
    std::optional<SdpKey> key_;
    SdpAttributes attributes_;
    std::vector<SdpMedium> media_;
};

std::ostream& operator<<(std::ostream& out, const SdpContents& sdp);

} // namespace sipstack
