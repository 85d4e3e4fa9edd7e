/*
 * Writes the text of one m= section and its parts, which session-level encoding can share.
 * encode() builds the m= line, then appends the i=, c=, b=, k= and a= lines in the order SDP's
 * grammar fixes. Output only grows at the end of the caller's string, and line() gives each entry
 * its CRLF.
 */
#include "sipstack/SdpMedium.h"

#include <utility>

namespace sipstack {

SdpConnection SdpConnection::ipv4(const std::string& address)
{
    SdpConnection connection;
    connection.address = address;
    return connection;
}

std::string SdpConnection::toString() const
{
    std::string text = netType + " " + addrType + " " + address;
    if (!multicastTtl.empty()) {
        text += "/" + multicastTtl;
    }
    if (!multicastCount.empty()) {
        text += "/" + multicastCount;
    }
    return text;
}

void SdpMedium::line(std::string& out, char type, const std::string& value)
{
    out += type;
    out += '=';
    out += value;
    out += "\r\n";
}

void SdpMedium::lines(std::string& out, const std::vector<SdpBandwidth>& bandwidths)
{
    for (const SdpBandwidth& bandwidth : bandwidths) {
        line(out, 'b', bandwidth.modifier + ":" + std::to_string(bandwidth.value));
    }
}

void SdpMedium::lines(std::string& out, const std::optional<SdpKey>& key)
{
    if (key) {
        // A method without data, such as "prompt", goes out without a colon.
        line(out, 'k', key->data.empty() ? key->method : key->method + ":" + key->data);
    }
}

void SdpMedium::lines(std::string& out, const SdpAttributes& attributes)
{
    for (const auto& [name, value] : attributes.entries()) {
        // A flag such as "sendrecv" has no value and so no colon; "rtpmap" with "0 PCMU/8000"
        // becomes "a=rtpmap:0 PCMU/8000".
        line(out, 'a', value.empty() ? name : name + ":" + value);
    }
}

SdpMedium::SdpMedium(std::string name, unsigned port, std::string protocol)
    : name_(std::move(name)),
      port_(port),
      protocol_(std::move(protocol))
{
}

std::string SdpMedium::connectionAddress() const
{
    return connections_.empty() ? std::string() : connections_.front().address;
}

void SdpMedium::setConnectionAddress(const std::string& address)
{
    connections_.assign(1, SdpConnection::ipv4(address));
}

void SdpMedium::encode(std::string& out) const
{
    std::string media = name_ + " " + std::to_string(port_);
    if (portCount_ != 0) {
        media.append("/").append(std::to_string(portCount_));
    }
    media += " " + protocol_;
    for (const std::string& format : formats_) {
        media += " " + format;
    }
    line(out, 'm', media);
    if (!information_.empty()) {
        line(out, 'i', information_);
    }
    for (const SdpConnection& connection : connections_) {
        line(out, 'c', connection.toString());
    }
    lines(out, bandwidths_);
    lines(out, key_);
    lines(out, attributes_);
}

} // namespace sipstack
