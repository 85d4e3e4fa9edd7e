/*
 * Finds the local IPv4 address this machine uses to reach a given peer. It connects a UDP or TCP
 * socket to the peer and asks the system which local address it chose. ProbeUDP and ProbeTCP go
 * through the proxy, the PAC host and the server list until one attempt yields an address. An
 * attempt reports failure as an empty string, and the member unresolved_ tells probe whether name
 * resolution was the cause, so probe clears it before each proxy or PAC attempt.
 */
#include "net/CProbe.h"

#include "net/HttpUtil.h"
#include "net/NetUtil.h"
#include "util/StringUtil.h"
#include "util/TraceFunctor.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Trace = TraceFunctor<TraceWrapper>;

constexpr int DEFAULT_PORT = 80;
// Bounds the wait for each TCP connection. Silent peers add up: three servers tried on two ports
// each can take 3 * 2 * 2000 ms = 12 seconds, besides the time for resolving names.
constexpr int TCP_WAIT_MS = 2000;

// The probe's reports go to the engine log, in its own words: on the console of whoever started
// the engine they are noise without a context.
void report(int group, int level, const char* method, const char* format, ...) __attribute__((format(printf, 4, 5)));
void report(int group, int level, const char* method, const char* format, ...)
{
    // Checked first so that a disabled level costs no formatting.
    if (!Trace::isOn(group, level)) {
        return;
    }
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    // Text beyond 1023 characters is cut off, and the result still ends in a NUL.
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    std::string line(text);
    // One trailing newline is dropped, because some callers end their format with one and others
    // do not.
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    Trace::log(group, level, "Probe", method, line);
}

// Resolver error numbers are not errno values: the resolver has its own texts.
std::string resolverError(int code)
{
    return gai_strerror(code);
}

// Returns 0 or a getaddrinfo code, which belongs with resolverError and not with strerror. On
// failure the address is left untouched. When a name has several addresses, the first in the
// resolver's order is taken.
int resolveFirst(const std::string& host, in_addr& address)
{
    addrinfo hints{};
    // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
        return rc;
    }
    if (found == nullptr) {
        return EAI_NONAME;
    }
    // Copied out by value, since the list is freed next.
    address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    return 0;
}

std::string dotted(const in_addr& address)
{
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// An empty port silently means 80, and one out of range means 80 with a warning. strtol reads only
// the leading digits: "443/x" gives 443, "abc" gives 0 and so 80, and "70000" also ends as 80.
int attemptPort(const std::string& text)
{
    if (text.empty()) {
        return DEFAULT_PORT;
    }
    const long port = std::strtol(text.c_str(), nullptr, 10);
    if (port < 1 || port > 65535) {
        report(TGroup::NONE, TLevel::WARNING, "attemptPort", "Illegal port: %s, using default %d \n", text.c_str(),
               DEFAULT_PORT);
        return DEFAULT_PORT;
    }
    return static_cast<int>(port);
}

sockaddr_in socketAddress(const in_addr& address, int port)
{
    sockaddr_in target{};
    target.sin_family = AF_INET;
    // The port needs converting to network byte order; the address already has it from the
    // resolver or inet_pton.
    target.sin_port = htons(static_cast<uint16_t>(port));
    target.sin_addr = address;
    return target;
}

// Meaningful only after connect, which is when the system picks the local address for the route.
bool localEnd(int fd, sockaddr_in& local)
{
    socklen_t length = sizeof local;
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0;
}

// Waits until the socket is writable (connected or failed), at most TCP_WAIT_MS.
bool waitWritable(int fd)
{
    // A fixed deadline keeps interruptions from stretching the wait: a signal after 1500 ms leaves
    // 500 ms for the next poll. The steady clock is immune to changes of the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TCP_WAIT_MS);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd entry{fd, POLLOUT, 0};
        // Clamped to 0 because poll takes a negative timeout as waiting without end, and the
        // deadline may pass between two rounds.
        const int rc = ::poll(&entry, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (rc > 0) {
            return true;
        }
        if (rc == 0) {
            // poll does not set errno on a timeout, yet connectTcp prints errno as the cause.
            errno = ETIMEDOUT;
            return false;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

void traceUtilInfo(std::string className, std::string method, std::string text)
{
    Trace::log(TGroup::UTIL, TLevel::INFO, className, method, text);
}

} // namespace

// Failures are only logged, so the object can still be used for probing. The name must come first,
// as the address is looked up from it.
CProbe::CProbe()
{
    if (GetLocalHostName(hostName_) != 0) {
        report(TGroup::NONE, TLevel::WARNING, "CProbe", "Error: Could not get local host name\n");
    }
    if (GetIPAddress(hostName_, hostAddress_) != 0) {
        report(TGroup::NONE, TLevel::WARNING, "CProbe", "Error: Could not get local ip-address\n");
    }
}

int CProbe::GetLocalHostName(std::string& name)
{
    // Zero-filled and one byte longer than the length given to gethostname, so the name is
    // terminated even when it fills all 256 bytes.
    char buffer[257] = {};
    if (::gethostname(buffer, 256) != 0) {
        name = "Not available";
        return errno;
    }
    name = buffer;
    return 0;
}

std::string CProbe::GetLocalHost() const
{
    return hostName_;
}

// Returns 0 or a resolver code, and clears the address on failure so that no earlier value
// survives. connectTcp stores the code in unresolved_.
int CProbe::GetIPAddress(const std::string& host, std::string& address)
{
    in_addr found{};
    const int rc = resolveFirst(host, found);
    if (rc != 0) {
        address.clear();
        report(TGroup::NONE, TLevel::WARNING, "GetIPAddress", "gethostbyname(%s) failed, error: %s\n", host.c_str(),
               resolverError(rc).c_str());
        return rc;
    }
    address = dotted(found);
    return 0;
}

std::vector<std::string> CProbe::localAddresses() const
{
    return NetUtil::getIPAddresses();
}

std::string CProbe::GetLocalAddr()
{
    const std::vector<std::string> addresses = localAddresses();
    if (addresses.empty()) {
        report(TGroup::NONE, TLevel::WARNING, "GetLocalAddr", "gethostbyname failed, error: %s\n", "no local address");
        return {};
    }
    const auto found = std::find_if(addresses.begin(), addresses.end(),
                                    [](const std::string& a) { return !NetUtil::isLoopbackAddress(a); });
    // The first address that is not loopback wins. If all are loopback, the last one is returned,
    // so the result is empty only when there are no addresses.
    return found != addresses.end() ? *found : addresses.back();
}

bool CProbe::IsLocalAddress(std::string address)
{
    const std::vector<std::string> addresses = localAddresses();
    if (addresses.empty()) {
        report(TGroup::NONE, TLevel::WARNING, "IsLocalAddress", "gethostbyname failed, error: %s\n",
               "no local address");
        return false;
    }
    // Compares text exactly: a host name, or the same address written differently, does not match.
    return std::find(addresses.begin(), addresses.end(), address) != addresses.end();
}

void CProbe::ListLocalAddresses()
{
    const std::vector<std::string> addresses = localAddresses();
    if (addresses.empty()) {
        report(TGroup::NONE, TLevel::WARNING, "ListLocalAddresses", "gethostbyname failed, error: %s\n",
               "no local address");
        return;
    }
    for (size_t i = 0; i < addresses.size(); ++i) {
        report(TGroup::NONE, TLevel::INFO, "ListLocalAddresses", "ipaddr[%d] = %s\n", static_cast<int>(i),
               addresses[i].c_str());
    }
}

std::string CProbe::GetActiveAddressUDP(std::string host, std::string port)
{
    return tryAttempt(&CProbe::GetActiveAddressUDP, host, port);
}

std::string CProbe::GetActiveAddressTCP(std::string host, std::string port)
{
    return tryAttempt(&CProbe::GetActiveAddressTCP, host, port);
}

// The member pointer serves only as a tag for choosing UDP or TCP. Calling through it here would
// lead back into this function without end.
std::string CProbe::tryAttempt(Attempt attempt, const std::string& host, const std::string& port)
{
    try {
        const int number = attemptPort(port);
        return attempt == &CProbe::GetActiveAddressUDP ? connectUdp(host, number) : connectTcp(host, number);
    } catch (...) {
        // Exceptions end here and become the empty string, so probe moves on to its next
        // candidate.
        report(TGroup::NONE, TLevel::WARNING, "tryAttempt", "Probing %s failed, reason: Caught unknown exception!\n",
               host.c_str());
        return {};
    }
}

std::string CProbe::connectUdp(const std::string& host, int port)
{
    report(TGroup::UDP, TLevel::INFO, "connectUdp", "Probing address %s:%d using UDP\n", host.c_str(), port);
    in_addr address{};
    const int rc = resolveFirst(host, address);
    if (rc != 0) {
        // Written only on failure, so a caller that wants to read it must zero it beforehand, as
        // probe does.
        unresolved_ = rc;
        report(TGroup::NONE, TLevel::WARNING, "connectUdp", "Probing %s:%d failed, reason: (%d) %s\n", host.c_str(),
               port, rc, resolverError(rc).c_str());
        return {};
    }
    const sockaddr_in target = socketAddress(address, port);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        report(TGroup::NONE, TLevel::WARNING, "connectUdp", "Failed to create socket, reason: (%d) %s\n", errno,
               std::strerror(errno));
        return {};
    }
    // Connecting a datagram socket sends nothing; it only picks the route and the local end.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        // Reported before the close, which could overwrite errno; the other error paths keep the
        // same order.
        report(TGroup::NONE, TLevel::WARNING, "connectUdp", "Cannot connect to: %s:%i, error: (%d) %s", host.c_str(),
               port, errno, std::strerror(errno));
        ::close(fd);
        return {};
    }
    sockaddr_in local{};
    if (!localEnd(fd, local)) {
        report(TGroup::NONE, TLevel::WARNING, "connectUdp", "Probing %s:%d failed, reason: getsockname failed (%s)\n",
               host.c_str(), port, std::strerror(errno));
        ::close(fd);
        return {};
    }
    ::close(fd);
    // An all-zero address means the system chose no particular one, which counts as a failed
    // attempt.
    if (local.sin_addr.s_addr == 0) {
        return {};
    }
    const std::string result = dotted(local.sin_addr);
    report(TGroup::UDP, TLevel::INFO, "connectUdp", "Local active address is %s\n", result.c_str());
    return result;
}

std::string CProbe::connectTcp(const std::string& host, int port)
{
    report(TGroup::TCP, TLevel::INFO, "connectTcp", "Probing address %s:%d using TCP\n", host.c_str(), port);
    std::string resolved;
    // Set on success too, where it becomes 0, unlike in connectUdp.
    unresolved_ = GetIPAddress(host, resolved);
    if (unresolved_ != 0) {
        report(TGroup::NONE, TLevel::WARNING, "connectTcp", "Probing %s failed, reason: Could not resolve ip-address\n",
               host.c_str());
        return {};
    }
    in_addr address{};
    ::inet_pton(AF_INET, resolved.c_str(), &address);
    const sockaddr_in target = socketAddress(address, port);
    // Non-blocking, so that connect returns at once and waitWritable can limit the wait; a
    // blocking connect would last as long as the system's own timeout.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        report(TGroup::NONE, TLevel::WARNING, "connectTcp",
               "Probing %s failed, reason: Allocating socket failed (%s)\n", host.c_str(), std::strerror(errno));
        return {};
    }
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    // EINPROGRESS is the normal answer of a non-blocking connect that is still under way. Other
    // errors are final.
    if (rc != 0 && errno != EINPROGRESS) {
        report(TGroup::NONE, TLevel::WARNING, "connectTcp", "Probing %s failed, reason: %s (%d)\n", host.c_str(),
               std::strerror(errno), errno);
        ::close(fd);
        return {};
    }
    // When connect succeeded at once, rc is 0 and there is nothing to wait for.
    if (rc != 0 && !waitWritable(fd)) {
        report(TGroup::NONE, TLevel::WARNING, "connectTcp", "Cannot connect to: %s:%i, error: (%d) %s", host.c_str(),
               port, errno, std::strerror(errno));
        ::close(fd);
        return {};
    }
    // Refused or accepted does not matter: only the local end chosen for the route counts.
    sockaddr_in local{};
    if (!localEnd(fd, local)) {
        report(TGroup::NONE, TLevel::WARNING, "connectTcp", "Probing %s failed, reason: getsockname failed (%s)\n",
               host.c_str(), std::strerror(errno));
        ::close(fd);
        return {};
    }
    ::close(fd);
    const std::string result = dotted(local.sin_addr);
    report(TGroup::TCP, TLevel::INFO, "connectTcp", "Local active address is %s\n", result.c_str());
    return result;
}

std::string CProbe::ProbeUDP(std::string proxyUrl, std::string pacUrl, std::string serverList)
{
    return probe(&CProbe::GetActiveAddressUDP, "ProbeUDP", proxyUrl, pacUrl, serverList);
}

std::string CProbe::ProbeTCP(std::string proxyUrl, std::string pacUrl, std::string serverList)
{
    return probe(&CProbe::GetActiveAddressTCP, "ProbeTCP", proxyUrl, pacUrl, serverList);
}

// Runs the attempts in order and returns the first address found. With no proxy or PAC host and
// the list "a,b", it tries a:80, a:443, b:80 and b:443. An empty result means that every attempt
// failed.
std::string CProbe::probe(Attempt attempt, const char* method, const std::string& proxyUrl, const std::string& pacUrl,
                          std::string serverList)
{
    HttpUtil http;
    if (Trace::isOn(TGroup::UTIL, TLevel::INFO)) {
        http.setTraceFunction(&traceUtilInfo);
    }
    std::string proxyHost;
    std::string proxyPort;
    std::string pacHost;
    std::string pacPort;
    http.parseUrl(proxyUrl, proxyHost, proxyPort);
    http.parseUrl(pacUrl, pacHost, pacPort);

    const char* const CLASSNAME = "Probe";
    for (const auto& [host, port] : {std::pair{proxyHost, proxyPort}, std::pair{pacHost, pacPort}}) {
        if (!host.empty()) {
            // Cleared so that a code left by an earlier attempt is not blamed on this host.
            unresolved_ = 0;
            const std::string result = (this->*attempt)(host, port);
            if (!result.empty()) {
                return result;
            }
            // Only an unresolvable proxy is raised to SEVERE. A proxy that resolves but cannot be
            // reached, or a PAC host with another name, leaves just the warnings of the attempt
            // itself.
            if (unresolved_ != 0 && host == proxyHost) {
                VDC_TRACE(TGroup::NONE, TLevel::SEVERE, method,
                          "Tunnel/httpProxyAddress names a host that does not resolve: " + host + " (" +
                              resolverError(unresolved_) + ")");
            }
        }
    }

    StringUtil::trim(serverList);
    // Reached only when proxy and PAC host gave nothing. An empty list yields the loopback
    // address, whereas a list whose servers all fail yields an empty string.
    if (serverList.empty()) {
        VDC_TRACE(TGroup::UTIL, TLevel::INFO, method,
                  "No Tessaron Signalling Server hostnames specified. Returning 127.0.0.1");
        return "127.0.0.1";
    }
    std::vector<std::string> servers;
    StringUtil::split(serverList, ",", &servers);
    for (const std::string& server : servers) {
        // The second port gives a server another chance when the first attempt fails, for instance
        // because a TCP connect to port 80 timed out.
        for (const char* port : {"80", "443"}) {
            const std::string result = (this->*attempt)(server, port);
            if (!result.empty()) {
                return result;
            }
        }
    }
    return {};
}
