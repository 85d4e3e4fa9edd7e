/*
 * Converts IPv4 addresses between text and binary form, tests whether an address belongs to this
 * machine, and picks a local address to use. The local tests and getLocalAddress draw on
 * getIPAddresses, which merges the interface addresses with those the resolver gives for the host
 * name. The helpers that query the system return an empty list or string on failure, so a failed
 * query looks like nothing found. When set, myLocalHostAddress replaces the search in
 * getHostAddress but not in getLocalAddress.
 */
#include "net/NetUtil.h"

#include "net/CProbe.h"
#include "util/StringUtil.h"
#include "util/TraceFunctor.h"

#include <algorithm>
#include <arpa/inet.h>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

std::string NetUtil::myLocalHostAddress;

namespace {

const std::string CLASSNAME = "NetUtil";

bool allDigits(std::string& text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Keeps the first occurrence in place, so the order in which sources are added decides which
// address comes first.
void appendUnique(std::vector<std::string>& list, const std::string& address)
{
    if (std::find(list.begin(), list.end(), address) == list.end()) {
        list.push_back(address);
    }
}

std::string dotted(const in_addr& address)
{
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

std::string hostName(size_t bufferSize)
{
    // The extra zero byte ends the text even if gethostname fills all bufferSize bytes without a
    // terminator.
    std::vector<char> buffer(bufferSize + 1, '\0');
    if (::gethostname(buffer.data(), bufferSize) != 0) {
        return {};
    }
    return buffer.data();
}

std::string canonicalName(const std::string& host)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return {};
    }
    // The name belongs to the result list, so it is copied before the list is freed. AI_CANONNAME
    // sets it in the first entry.
    std::string name = found->ai_canonname != nullptr ? found->ai_canonname : "";
    ::freeaddrinfo(found);
    return name;
}

} // namespace

long long NetUtil::htonll(const long long& value)
{
    // On a little-endian machine 1 becomes 0x0100000000000000; a big-endian one already holds
    // network order. The swap undoes itself, so the same call also converts back.
    if constexpr (std::endian::native == std::endian::little) {
        return static_cast<long long>(__builtin_bswap64(static_cast<unsigned long long>(value)));
    }
    return value;
}

InetAddr NetUtil::parseAddress(const std::string& text, unsigned short defaultPort)
{
    const size_t firstColon = text.find(':');
    if (firstColon == std::string::npos || firstColon == 0) {
        return InetAddr(defaultPort, text.c_str());
    }
    const size_t lastColon = text.rfind(':');
    const auto port = static_cast<unsigned short>(std::atoi(text.c_str() + lastColon + 1));
    return InetAddr(port, text.substr(0, firstColon).c_str());
}

std::string NetUtil::dumpAdr(const InetAddr& addr)
{
    char text[25];
    addr.addr_to_string(text, sizeof text);
    return text;
}

bool NetUtil::isAddressForAllAdapters(const char* text)
{
    return text != nullptr && std::string(text) == "0.0.0.0";
}

bool NetUtil::isValidAddress(const char* /*text*/)
{
    return true;
}

bool NetUtil::isLoopbackAddress(const char* text)
{
    return text != nullptr && std::strcmp(text, "127.0.0.1") == 0;
}

bool NetUtil::isLoopbackAddress(const std::string& text)
{
    return isLoopbackAddress(text.c_str());
}

// Goes from cheap to costly: fixed texts, the host name, the machine's addresses, and last a
// resolver query for the canonical name.
bool NetUtil::isLocalAddress(const char* text)
{
    if (text == nullptr) {
        return false;
    }
    const std::string candidate = text;
    if (isLoopbackAddress(candidate) || candidate == "0.0.0.0" ||
        StringUtil::equalsIgnoreCase(candidate, "localhost")) {
        return true;
    }
    const std::string host = hostName(256);
    if (host.empty()) {
        VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "isLocalAddress", "ERROR: Get local hostname failed");
        return false;
    }
    if (StringUtil::equalsIgnoreCase(candidate, host)) {
        return true;
    }
    for (const std::string& address : getIPAddresses()) {
        if (StringUtil::equalsIgnoreCase(candidate, address)) {
            return true;
        }
    }
    const std::string canonical = canonicalName(host);
    return !canonical.empty() && StringUtil::equalsIgnoreCase(candidate, canonical);
}

// Compares the address alone and ignores the port. Unlike the text overload, it has no shortcut
// for 0.0.0.0.
bool NetUtil::isLocalAddress(InetAddr& addr)
{
    if (addr.haddr() == INADDR_LOOPBACK) {
        return true;
    }
    for (const std::string& address : getIPAddresses()) {
        if (InetAddr(0, address.c_str()).naddr() == addr.naddr()) {
            return true;
        }
    }
    return false;
}

bool NetUtil::isNumericIpAddress(const char* text)
{
    if (text == nullptr) {
        return false;
    }
    std::vector<std::string> parts;
    StringUtil::split(text, ".", &parts);
    if (parts.size() != 4) {
        return false;
    }
    for (std::string& part : parts) {
        // strtoul saturates, so an overlong digit run cannot wrap into range as atoi's could.
        if (!allDigits(part) || std::strtoul(part.c_str(), nullptr, 10) > 255) {
            return false;
        }
    }
    return true;
}

std::string NetUtil::getHostName()
{
    return hostName(80);
}

std::vector<std::string> NetUtil::getIpAddressList(const char* host, const char* service)
{
    std::vector<std::string> list;
    std::string name;
    if (host == nullptr) {
        name = hostName(255);
        if (name.empty()) {
            return list;
        }
        // host points into name from here on, so name is declared outside this block to outlive
        // the getaddrinfo call.
        host = name.c_str();
    }
    // No AI_ADDRCONFIG (the default without hints): on a host whose only IPv4 address is the
    // loopback one it would refuse every name and even a dotted address.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host, service, &hints, &found) != 0) {
        return list;
    }
    // The hints name no socket type, so the resolver may list one address once per type;
    // appendUnique folds the repeats.
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addrlen == sizeof(sockaddr_in)) {
            appendUnique(list, dotted(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr));
        }
    }
    ::freeaddrinfo(found);
    return list;
}

std::vector<std::string> NetUtil::getInterfaceAddresses()
{
    std::vector<std::string> list;
    ifaddrs* interfaces = nullptr;
    if (::getifaddrs(&interfaces) != 0) {
        return list;
    }
    for (const ifaddrs* i = interfaces; i != nullptr; i = i->ifa_next) {
        // An interface without an address has a null ifa_addr, so that is tested before the family
        // is read. Interfaces that are down are skipped.
        if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET && (i->ifa_flags & IFF_UP) != 0) {
            appendUnique(list, dotted(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr));
        }
    }
    ::freeifaddrs(interfaces);
    return list;
}

std::vector<std::string> NetUtil::getIPAddresses()
{
    // The host entry alone is not enough: Debian maps the host name to 127.0.1.1.
    std::vector<std::string> list = getInterfaceAddresses();
    // Interface addresses stay in front, so getLocalAddress prefers them to the resolver's; one
    // found in both is listed once.
    for (const std::string& address : getIpAddressList(nullptr, nullptr)) {
        appendUnique(list, address);
    }
    return list;
}

InetAddr NetUtil::getLocalAddress()
{
    for (const std::string& address : getIPAddresses()) {
        if (!isLoopbackAddress(address) && address != "0.0.0.0") {
            return InetAddr(0, address.c_str());
        }
    }
    return InetAddr();
}

std::string NetUtil::getHostAddress()
{
    return myLocalHostAddress.empty() ? getLocalAddress().get_host_addr() : myLocalHostAddress;
}

// A connected datagram socket only fixes its route: nothing is sent.
std::string NetUtil::localAddressTowards(const std::string& peer)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9); // any port: the route depends on the address alone
    if (!isNumericIpAddress(peer.c_str()) || ::inet_pton(AF_INET, peer.c_str(), &to.sin_addr) != 1 ||
        to.sin_addr.s_addr == INADDR_ANY) {
        return {};
    }
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return {};
    }
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // Connecting makes the kernel choose a route and source address, which getsockname then reads.
    // A failure at either step gives the empty result, and the socket is closed in both cases.
    const bool found = ::connect(probe, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
                       ::getsockname(probe, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
                       local.sin_addr.s_addr != INADDR_ANY;
    ::close(probe);
    return found ? dotted(local.sin_addr) : std::string();
}

std::string NetUtil::probeActiveAddress(std::string proxyUrl, std::string pacUrl, std::string serverList)
{
    CProbe probe;
    auto usable = [&probe](const std::string& address) {
        return !address.empty() && address != "0.0.0.0" && !isLoopbackAddress(address) && probe.IsLocalAddress(address);
    };
    VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "probeActiveAddress", "Local addresses are: ");
    probe.ListLocalAddresses();

    std::string result = probe.ProbeUDP(proxyUrl, pacUrl, serverList);
    VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "probeActiveAddress", "ProbeUDP returned: " + result);
    if (!usable(result)) {
        result = probe.ProbeTCP(proxyUrl, pacUrl, serverList);
        VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "probeActiveAddress", "ProbeTCP returned: " + result);
    }
    if (!usable(result)) {
        result = probe.GetLocalAddr();
    }
    if (result.empty() || result == "0.0.0.0") {
        return "127.0.0.1";
    }
    if (!probe.IsLocalAddress(result)) {
        VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "probeActiveAddress",
                  "IP address not in local hostentry table: " + result + ". Using 127.0.0.1");
        return "127.0.0.1";
    }
    return result;
}
