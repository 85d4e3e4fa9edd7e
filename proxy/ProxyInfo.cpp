/*
 * Turns the text a PAC script returns into a list of ProxyInfo entries, and an entry back into
 * text. parsePacEntries cuts the text at semicolons and hands each piece to parsePacEntry together
 * with the kind of the entry before, so the pieces must be read from left to right. Direct entries
 * get their host and port from the queried URL instead of the answer.
 */
#include "proxy/ProxyInfo.h"

#include "proxy/HttpUrl.h"
#include "util/StringUtil.h"

#include <algorithm>
#include <cctype>

namespace {

// atoi's reading (blanks, a sign, leading digits), kept to 16 bits as a port field keeps it.
unsigned short portValue(const std::string& text)
{
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
        ++at;
    const bool negative = at < text.size() && text[at] == '-';
    if (at < text.size() && (text[at] == '-' || text[at] == '+'))
        ++at;
    // Masked at each digit, so a long number cannot overflow: 70000 ends as 4464. Text without
    // digits gives 0.
    unsigned value = 0;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at)
        value = (value * 10 + static_cast<unsigned>(text[at] - '0')) & 0xffffu;
    // A negative number wraps as it would in 16 bits: -1 gives 65535.
    return static_cast<unsigned short>(negative ? 0x10000u - value : value);
}

ProxyInfo directTo(const std::string& url)
{
    const HttpUrl target = HttpUrl::parse(url);
    return ProxyInfo(target.getHost(), static_cast<unsigned short>(target.getPort()), ProxyInfo::DIRECT);
}

} // namespace

ProxyInfo::ProxyInfo(std::string host, unsigned short port, Connectivity kind)
    : host_(std::move(host)),
      port_(port),
      kind_(kind)
{
}

ProxyInfo::ProxyInfo(std::string hostAndPort, Connectivity kind) : port_(80), kind_(kind)
{
    const size_t colon = hostAndPort.find(':');
    // No colon leaves port 80; with one, the port is whatever portValue makes of the rest.
    if (colon == std::string::npos) {
        host_ = std::move(hostAndPort);
        return;
    }
    host_ = hostAndPort.substr(0, colon);
    port_ = portValue(hostAndPort.substr(colon + 1));
}

std::list<ProxyInfo> ProxyInfo::parsePacEntries(const std::string& result, std::string url)
{
    std::list<ProxyInfo> entries;
    // The kind for a first piece that names none.
    Connectivity previous = DIRECT;
    size_t start = 0;
    while (start < result.size()) {
        size_t end = result.find(';', start);
        if (end == std::string::npos)
            end = result.size();
        // A last piece of blanks alone has no match, and the cap at end makes it an empty entry.
        const size_t text = std::min(result.find_first_not_of(' ', start), end);
        entries.push_back(parsePacEntry(result.substr(text, end - text), url, previous));
        // In "PROXY a:1; b:2" this makes b:2 a PROXY as well.
        previous = entries.back().kind_;
        start = end + 1;
    }
    return entries;
}

ProxyInfo ProxyInfo::parsePacEntry(const std::string& entry, std::string url, Connectivity previous)
{
    // An empty piece counts as DIRECT.
    if (entry.empty())
        return directTo(url);
    const size_t blank = entry.find(' ');
    const std::string keyword = StringUtil::toUpper(entry.substr(0, blank));
    const std::string rest = blank == std::string::npos ? entry : entry.substr(blank + 1);
    if (keyword == "PROXY")
        return ProxyInfo(rest, PROXY);
    if (keyword == "SOCKS")
        return ProxyInfo(rest, SOCKS);
    if (keyword == "DIRECT" || rest.empty())
        return directTo(url);
    return ProxyInfo(rest, previous);
}

std::string ProxyInfo::toString() const
{
    if (kind_ == DIRECT)
        return "DIRECT";
    std::string text = (kind_ == PROXY ? "PROXY " : "SOCKS ") + host_;
    // Port 0 is left out.
    if (port_ != 0)
        text += ":" + std::to_string(port_);
    return text;
}
