/*
 * Runs blocking STUN exchanges over UDP sockets and works out from the answers how a NAT maps and
 * filters traffic. A request carries its test number in the transaction id, so stunNatType can
 * keep several tests in flight, file their answers into a NatProbe and let classify turn that into
 * a result. The other calls need just one answer per socket. Host-name parsing and the HMAC-based
 * sample credentials stand apart from the exchanges.
 */
#include "stun/StunBlockingClient.h"

#include "stun/udp.h"
#include "util/Hmac.h"
#include "util/QoxAssert.h"
#include "util/StringUtil.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace ourstun {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int BUFFER_SIZE = 2048;
constexpr std::size_t HOST_TEXT_MAX = 511;
constexpr unsigned long PORT_MIN = 1024;
constexpr unsigned long PORT_MAX = 65534;
// One above PORT_MAX, so it cannot be mistaken for a port that parsing accepted.
constexpr unsigned short FAILED_PORT = 65535;
// About a second without answers ends the classification.
constexpr int NAT_ROUNDS = 7;
constexpr int NAT_ROUND_MS = 150;
// A cap on the whole wait, above its longest regular run: seven rounds before test 1's first
// answer, seven after it, and the pauses between the sends.
constexpr int NAT_WAIT_LIMIT_MS = 3 * NAT_ROUNDS * NAT_ROUND_MS;
constexpr std::size_t USER_NAME_LENGTH = 64;

// Closes the descriptor it still holds when it goes.
class ScopedSocket {
public:
    explicit ScopedSocket(int fd = INVALID_SOCKET) : fd_(fd) {}
    ~ScopedSocket()
    {
        if (fd_ != INVALID_SOCKET) {
            ::close(fd_);
        }
    }
    ScopedSocket(const ScopedSocket&) = delete;
    ScopedSocket& operator=(const ScopedSocket&) = delete;
    // The swap leaves the old descriptor in the object on the right, which closes it when it goes;
    // stunOpenSocketPair fills its array this way.
    ScopedSocket& operator=(ScopedSocket&& other) noexcept
    {
        std::swap(fd_, other.fd_);
        return *this;
    }

    int fd() const { return fd_; }
    bool valid() const { return fd_ != INVALID_SOCKET; }
    int release() { return std::exchange(fd_, INVALID_SOCKET); }

private:
    int fd_;
};

// What a request asks the server to change in the source of its answer. flagsOfTest fills it by
// position, port first, so the member order must stay.
struct TestFlags {
    bool changePort = false;
    bool changeIp = false;
};

// Doubles as the check for known test numbers. Test 2 wants the answer from another address and
// port, test 3 from another port only, test 4 from another address only. An unknown number leaves
// flags as they were.
bool flagsOfTest(int test, TestFlags& flags)
{
    switch (test) {
    case 1:
    case 5:
    case 10:
    case 11:
        flags = {};
        return true;
    case 2:
        flags = {true, true};
        return true;
    case 3:
        flags = {true, false};
        return true;
    case 4:
        flags = {false, true};
        return true;
    default:
        std::cerr << "Test " << test << " is unkown\n";
        return false;
    }
}

// The test number travels in the first byte of the transaction id.
bool stunSendTest(int fd, const StunAddress4& dest, const StunAtrString& userName, const StunAtrString& password,
                  int test, bool verbose)
{
    QOX_ASSERT(dest.ip != 0);
    QOX_ASSERT(dest.port != 0);
    TestFlags flags;
    if (!flagsOfTest(test, flags)) {
        return false;
    }
    StunMessage request;
    stunBuildReqSimple(&request, userName, flags.changePort, flags.changeIp, static_cast<unsigned int>(test));
    char buf[BUFFER_SIZE];
    const unsigned int length = stunEncodeMessage(request, buf, sizeof buf, password, verbose);
    if (verbose) {
        std::clog << "About to send msg of len " << length << " to " << dest << std::endl;
    }
    // A length of 0 counts as a failed encoding, and nothing is sent.
    const bool sent = length > 0 && sendMessage(fd, buf, static_cast<int>(length), dest.ip, dest.port, verbose);
    // Spaces the requests of one classification round a little apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return sent;
}

// Stops at 0 because poll takes a negative timeout as waiting forever. The fraction of a
// millisecond is cut, so a wait can end slightly early; runRounds therefore checks the clock again
// after poll.
int msLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<decltype(left)>(left, 0));
}

// Reads one datagram that is ready on fd and parses it into msg (a fresh record).
bool readAnswer(int fd, StunMessage& msg, bool verbose)
{
    char buf[BUFFER_SIZE];
    int length = BUFFER_SIZE;
    unsigned int ip = 0;
    unsigned short port = 0;
    return getMessage(fd, buf, &length, &ip, &port, verbose) &&
           stunParseMessage(buf, static_cast<unsigned int>(length), msg, verbose);
}

// The mapped address of one answer that arrives before the deadline.
bool awaitMapped(int fd, Clock::time_point deadline, StunAddress4& mapped, bool verbose)
{
    StunMessage answer;
    // The first datagram decides: one that does not parse or lacks a mapped address fails the call
    // even with time left, and mapped stays untouched.
    if (!waitForMessage(fd, msLeft(deadline)) || !readAnswer(fd, answer, verbose) || !answer.hasMappedAddress) {
        return false;
    }
    mapped = answer.mappedAddress.address;
    return true;
}

unsigned int interfaceOf(const StunAddress4* source)
{
    return source != nullptr ? source->ip : 0;
}

bool sameAddress(const StunAddress4& a, const StunAddress4& b)
{
    return a.ip == b.ip && a.port == b.port;
}

// What the classification has learned so far.
struct NatProbe {
    unsigned short localPort = 0;
    bool testI = false;
    bool testII = false;
    bool testIII = false;
    bool testI2 = false;
    bool hairpin = false;
    // Unchanged until test 10 says otherwise.
    bool mappedIpSame = true;
    bool preservePort = false;
    StunAddress4 mapped;
    // Set when test 1's answer names a changed address: that address with the port of dest.
    StunAddress4 alternate;
};

// Tests 1, 10 and 11 leave from first, since comparing mappings needs the same local port. Tests 2
// and 3 leave from second, which has contacted only dest: test 10 can open the NAT's filter for
// the alternate address, and on first that would distort their result.
void sendMissingTests(const NatProbe& probe, int first, int second, const StunAddress4& dest, bool verbose)
{
    const StunAtrString none;
    if (!probe.testI) {
        stunSendTest(first, dest, none, none, 1, verbose);
    }
    // Tests 10 and 11 need what test 1's answer brought, the alternate address and our mapped
    // address. The checks against 0 also keep the assertions in stunSendTest from failing.
    if (probe.testI && probe.alternate.ip != 0 && !probe.testI2) {
        stunSendTest(first, probe.alternate, none, none, 10, verbose);
    }
    if (!probe.testII) {
        stunSendTest(second, dest, none, none, 2, verbose);
    }
    if (!probe.testIII) {
        stunSendTest(second, dest, none, none, 3, verbose);
    }
    if (probe.testI && !probe.hairpin && probe.mapped.ip != 0 && probe.mapped.port != 0) {
        stunSendTest(first, probe.mapped, none, none, 11, verbose);
    }
}

// Files one answer by its test number; true when it is the first answer to test 1.
bool fileAnswer(NatProbe& probe, const StunMessage& answer, const StunAddress4& dest)
{
    switch (answer.header.transactionId.octet[0]) {
    case 1:
        // Test 1 is repeated until answered, so late duplicates can follow. Only the first counts,
        // else each one would restart the rounds in runRounds.
        if (probe.testI || !answer.hasMappedAddress) {
            return false;
        }
        probe.testI = true;
        probe.mapped = answer.mappedAddress.address;
        probe.preservePort = probe.mapped.port == probe.localPort;
        // The port stays that of dest, so test 10 shows whether the mapping depends on the
        // destination address alone.
        if (answer.hasChangedAddress) {
            probe.alternate = dest;
            probe.alternate.ip = answer.changedAddress.address.ip;
        }
        return true;
    case 2:
        probe.testII = true;
        return false;
    case 3:
        probe.testIII = true;
        return false;
    case 10:
        if (!probe.testI2 && answer.hasMappedAddress) {
            probe.testI2 = true;
            // Same local port, other server address: port 40000 for test 1 and 40001 here means
            // that the mapping depends on the destination.
            probe.mappedIpSame = sameAddress(answer.mappedAddress.address, probe.mapped);
        }
        return false;
    case 11:
        // Our own request, come back through the NAT.
        probe.hairpin = true;
        return false;
    default:
        return false;
    }
}

// A host that can bind its mapped address owns it: no NAT in between.
bool behindNat(const NatProbe& probe)
{
    // Only whether the bind works matters, so a descriptor that opens is closed again at once.
    const int fd = openPort(0, probe.mapped.ip, false);
    if (fd == INVALID_SOCKET) {
        return true;
    }
    ::close(fd);
    return false;
}

// The order of the checks matters. Without test 1 nothing is known, without a NAT only filtering
// is left to tell apart, and a destination-dependent mapping outranks the filtering tests. With
// equal mappings, test 2 unanswered and test 3 answered gives NatAddressDependentFiltering:
// another port of the same address got through, another address did not. An unanswered test 10
// leaves the mappings counted as equal.
NatClass classify(const NatProbe& probe, bool isNat)
{
    if (!probe.testI) {
        return NatBlocked;
    }
    if (!isNat) {
        return probe.testII ? NatOpen : NatFirewall;
    }
    if (!probe.mappedIpSame) {
        return NatDependentMapping;
    }
    if (probe.testII) {
        return NatIndependentFiltering;
    }
    return probe.testIII ? NatAddressDependentFiltering : NatPortDependentFiltering;
}

void traceSummary(const NatProbe& probe, bool isNat)
{
    std::clog << "test I = " << probe.testI << std::endl
              << "test II = " << probe.testII << std::endl
              << "test III = " << probe.testIII << std::endl
              << "test I(2) = " << probe.testI2 << std::endl
              << "is nat  = " << isNat << std::endl
              << "mapped IP same = " << probe.mappedIpSame << std::endl
              << "hairpin = " << probe.hairpin << std::endl
              << "preserver port = " << probe.preservePort << std::endl;
}

// Reads whatever is ready on the two sockets, first then second; true when test 1 got its answer.
bool readReady(NatProbe& probe, const pollfd (&entries)[2], const StunAddress4& dest, bool verbose)
{
    bool firstAnswer = false;
    for (const pollfd& entry : entries) {
        if (entry.revents == 0) {
            continue;
        }
        StunMessage answer;
        if (!readAnswer(entry.fd, answer, verbose)) {
            continue;
        }
        if (verbose) {
            std::clog << "Received message of type " << answer.header.type
                      << "  id=" << static_cast<int>(answer.header.transactionId.octet[0]) << std::endl;
        }
        // fileAnswer stands on the left so that it runs even when the first socket already brought
        // test 1's answer; the other way round, the second socket's answer would be lost.
        firstAnswer = fileAnswer(probe, answer, dest) || firstAnswer;
    }
    return firstAnswer;
}

// Sends what is missing each round and files the answers until the seventh round passes without
// a first answer to test 1. Rounds go by the clock, so input that files nothing cannot stretch the
// wait. False when waiting fails.
bool runRounds(NatProbe& probe, int first, int second, const StunAddress4& dest, bool verbose)
{
    const Clock::time_point giveUp = Clock::now() + std::chrono::milliseconds(NAT_WAIT_LIMIT_MS);
    // Due at once, so the first pass sends without waiting.
    Clock::time_point nextRound = Clock::now();
    int rounds = 0;
    while (rounds < NAT_ROUNDS && Clock::now() < giveUp) {
        pollfd entries[2] = {{first, POLLIN, 0}, {second, POLLIN, 0}};
        const int ready = ::poll(entries, 2, msLeft(std::min(nextRound, giveUp)));
        // A signal is no failure: the loop carries on and looks at the clock.
        if (ready < 0 && errno != EINTR) {
            // Copied before the stream output, which may change errno.
            const int error = errno;
            std::cerr << "Error " << error << " " << std::strerror(error) << " in select" << std::endl;
            return false;
        }
        if (ready > 0 && readReady(probe, entries, dest, verbose)) {
            // Test 1's answer supplies the addresses for tests 10 and 11, so the count starts over
            // and the next round is due at once. fileAnswer reports a first answer one time only,
            // so this happens at most once per run.
            rounds = 0;
            nextRound = Clock::now();
        } else if (Clock::now() >= nextRound) {
            ++rounds;
            sendMissingTests(probe, first, second, dest, verbose);
            nextRound = Clock::now() + std::chrono::milliseconds(NAT_ROUND_MS);
        }
    }
    return true;
}

std::string hmacHex(std::string_view text, std::string_view key)
{
    Hmac hmac("SHA1", key.data(), key.size());
    hmac.update(text.data(), text.size());
    unsigned char digest[20];
    const std::size_t resultSize = hmac.final(digest, sizeof digest);
    QOX_ASSERT(resultSize == 20);
    return StringUtil::toHexString(digest, sizeof digest);
}

void setText(StunAtrString& target, std::string_view text)
{
    // Keeps one byte for the terminator: longer text is cut, and length does not count the
    // terminator.
    const std::size_t length = std::min(text.size(), sizeof target.value - 1);
    std::memcpy(target.value, text.data(), length);
    target.value[length] = '\0';
    target.length = static_cast<std::uint16_t>(length);
}

// The port after the last ':' when all of it is a number; the default otherwise.
unsigned long portOf(std::string_view portText, unsigned short defaultPort)
{
    unsigned long port = 0;
    const char* end = portText.data() + portText.size();
    const auto [stop, error] = std::from_chars(portText.data(), end, port);
    // from_chars stops at the first character that is no digit: "5000" is taken, "80x" and "-5"
    // give the default. Empty text also stops at its end, so it needs its own check.
    if (portText.empty() || stop != end) {
        return defaultPort;
    }
    // A number too large for the type is still a number, and out of range.
    return error == std::errc() ? port : PORT_MAX + 1;
}

bool lookUpHost(const std::string& host, unsigned int& ip)
{
    addrinfo hints{};
    // IPv4 only, which makes the cast to sockaddr_in below valid. The datagram type keeps an
    // address from being listed once per socket type.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int error = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (error != 0 || found == nullptr) {
        std::cerr << "error was " << error << std::endl;
        return false;
    }
    ip = ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
    ::freeaddrinfo(found);
    return true;
}

} // namespace

bool stunParseHostName(char* text, unsigned int& ip, unsigned short& port, unsigned short defaultPort)
{
    QOX_ASSERT(text);
    const std::string_view whole(text, ::strnlen(text, HOST_TEXT_MAX));
    const std::size_t colon = whole.find(':');
    const unsigned long number =
        colon == std::string_view::npos ? defaultPort : portOf(whole.substr(colon + 1), defaultPort);
    // The default is checked as well. "host:80" fails here with ip and port untouched, and a
    // number too large for the type arrives as 65535 and fails too.
    if (number < PORT_MIN || number > PORT_MAX) {
        return false;
    }
    // Written before the look-up, so a host that is not found leaves the new port behind;
    // stunParseServerName then overwrites it with FAILED_PORT.
    port = static_cast<unsigned short>(number);
    return lookUpHost(std::string(whole.substr(0, colon)), ip);
}

bool stunParseServerName(char* name, StunAddress4& address)
{
    QOX_ASSERT(name);
    if (stunParseHostName(name, address.ip, address.port, STUN_DEFAULT_PORT)) {
        return true;
    }
    address.port = FAILED_PORT;
    return false;
}

bool stunCheckTestNumber(int test)
{
    TestFlags flags;
    return flagsOfTest(test, flags);
}

bool stunTest(StunAddress4& dest, int test, bool verbose, StunAddress4* source)
{
    QOX_ASSERT(dest.ip != 0);
    QOX_ASSERT(dest.port != 0);
    if (!stunCheckTestNumber(test)) {
        return false;
    }
    const int port = source != nullptr && source->port != 0 ? source->port : stunRandomPort();
    const ScopedSocket socket(openPort(static_cast<unsigned short>(port), interfaceOf(source), verbose));
    if (!socket.valid() || !stunSendTest(socket.fd(), dest, StunAtrString{}, StunAtrString{}, test, verbose)) {
        return false;
    }
    StunMessage answer;
    if (!waitForMessage(socket.fd(), STUN_ANSWER_WAIT_MS)) {
        return false;
    }
    const bool ok = readAnswer(socket.fd(), answer, verbose) && answer.hasMappedAddress;
    if (verbose) {
        std::clog << "Got a response" << std::endl
                  << "\t ok=" << ok << std::endl
                  << "\t id=" << answer.header.transactionId << std::endl
                  << "\t mappedAddr=" << answer.mappedAddress.address << std::endl
                  << "\t changedAddr=" << answer.changedAddress.address << std::endl;
    }
    // source works both ways: it named the local address above and receives the public one only
    // when the answer was good.
    if (ok && source != nullptr) {
        *source = answer.mappedAddress.address;
    }
    return ok;
}

NatClass stunNatType(StunAddress4& dest, bool verbose, bool* preservePort, bool* hairpin, int port,
                     StunAddress4* source)
{
    QOX_ASSERT(dest.ip != 0);
    QOX_ASSERT(dest.port != 0);
    if (hairpin != nullptr) {
        *hairpin = false;
    }
    if (port == 0) {
        port = stunRandomPort();
    }
    NatProbe probe;
    probe.localPort = static_cast<unsigned short>(port);
    const ScopedSocket first(openPort(probe.localPort, interfaceOf(source), verbose));
    const ScopedSocket second(openPort(static_cast<unsigned short>(port + 1), interfaceOf(source), verbose));
    if (!first.valid() || !second.valid()) {
        std::cerr << "Some problem opening port/interface to send on" << std::endl;
        return NatFailure;
    }

    if (!runRounds(probe, first.fd(), second.fd(), dest, verbose)) {
        return NatFailure;
    }

    // The mapped address is known only after test 1's answer, so behindNat must not run without
    // it.
    const bool isNat = probe.testI && behindNat(probe);
    if (verbose) {
        traceSummary(probe, isNat);
    }
    if (preservePort != nullptr) {
        *preservePort = probe.preservePort;
    }
    if (hairpin != nullptr) {
        *hairpin = probe.hairpin;
    }
    if (source != nullptr && probe.testI) {
        *source = probe.mapped;
    }
    return classify(probe, isNat);
}

int stunOpenSocket(StunAddress4& dest, StunAddress4* mapAddr, int port, StunAddress4* source, bool verbose)
{
    QOX_ASSERT(dest.ip != 0);
    QOX_ASSERT(dest.port != 0);
    QOX_ASSERT(mapAddr);
    if (port == 0) {
        port = stunRandomPort();
    }
    // An early return closes the socket; release at the end hands it to the caller, who must close
    // it.
    ScopedSocket socket(openPort(static_cast<unsigned short>(port), interfaceOf(source), verbose));
    const StunAtrString none;
    if (!socket.valid() || !stunSendTest(socket.fd(), dest, none, none, 1, false)) {
        return INVALID_SOCKET;
    }
    StunAddress4 mapped;
    if (!awaitMapped(socket.fd(), Clock::now() + std::chrono::milliseconds(STUN_ANSWER_WAIT_MS), mapped, verbose)) {
        return INVALID_SOCKET;
    }
    *mapAddr = mapped;
    return socket.release();
}

bool stunOpenSocketPair(StunAddress4& dest, StunAddress4* mapAddr, int* fd1, int* fd2, int port, StunAddress4* source,
                        bool verbose)
{
    QOX_ASSERT(dest.ip != 0);
    QOX_ASSERT(dest.port != 0);
    QOX_ASSERT(mapAddr);
    QOX_ASSERT(fd1);
    QOX_ASSERT(fd2);
    constexpr int COUNT = 3;
    // A random base lies between 16384 and 32767: the mask keeps 15 bits, and 0x4000 is always
    // set.
    const int base = port != 0 ? port : static_cast<int>((stunRand() & 0x7FFF) | 0x4000);
    // Three ports in a row, so that when the first is mapped to an odd port the second and third
    // can still form the pair.
    ScopedSocket sockets[COUNT];
    for (int i = 0; i < COUNT; ++i) {
        sockets[i] = ScopedSocket(openPort(static_cast<unsigned short>(base + i), interfaceOf(source), verbose));
        if (!sockets[i].valid()) {
            return false;
        }
    }
    const StunAtrString none;
    for (const ScopedSocket& socket : sockets) {
        stunSendTest(socket.fd(), dest, none, none, 1, verbose);
    }
    // One time limit for the three answers together.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(STUN_ANSWER_WAIT_MS);
    StunAddress4 mapped[COUNT];
    for (int i = 0; i < COUNT; ++i) {
        if (!awaitMapped(sockets[i].fd(), deadline, mapped[i], verbose)) {
            return false;
        }
    }
    if (verbose) {
        std::clog << "--- stunOpenSocketPair --- " << std::endl;
        for (const StunAddress4& address : mapped) {
            std::clog << "\t mappedAddr=" << address << std::endl;
        }
    }
    // An even public port and the next one, from the first or the second socket on.
    const int pick = mapped[0].port % 2 == 0 ? 0 : 1;
    // Public ports 40001, 40002, 40003 give pick 1 and the pair 40002, 40003. With 40001, 40003
    // the check fails because 40003 is odd, and with 40001, 40002, 40005 because the last two do
    // not follow each other. The outputs are written only past this check, and the socket left
    // over closes on return.
    if (mapped[pick].port % 2 != 0 || mapped[pick + 1].port != mapped[pick].port + 1) {
        return false;
    }
    *mapAddr = mapped[pick];
    *fd1 = sockets[pick].release();
    *fd2 = sockets[pick + 1].release();
    return true;
}

void stunCreateUserName(const StunAddress4& source, const StunSampleKeys& keys, StunAtrString* userName)
{
    QOX_ASSERT(userName);
    const std::uint64_t now = stunGetSystemTimeSecs();
    const std::uint64_t time = now - 60 * (now % 20);
    char prefix[32];
    // Three fields of 8 hex digits and three colons make 27 characters, which fit the buffer with
    // the terminator.
    std::snprintf(prefix, sizeof prefix, "%08x:%08x:%08x:", source.ip, stunRand(), static_cast<unsigned int>(time));
    const std::string text = std::string(prefix) + hmacHex(prefix, keys.userNameKey);
    // 27 characters and 40 hex digits make 67, so the last 3 digits of the digest are dropped to
    // reach 64.
    setText(*userName, std::string_view(text).substr(0, USER_NAME_LENGTH));
    QOX_ASSERT(userName->length % 4 == 0);
}

void stunCreatePassword(const StunAtrString& userName, const StunSampleKeys& keys, StunAtrString* password)
{
    QOX_ASSERT(password);
    // Depends on nothing but the user name and the key, so a holder of the key can derive the
    // password again from the user name.
    setText(*password, hmacHex(std::string_view(userName.value, userName.length), keys.passwordKey));
}

void stunGetUserNameAndPassword(const StunAddress4& source, const StunSampleKeys& keys, StunAtrString* userName,
                                StunAtrString* password)
{
    // The user name must come first: the password is computed from the text just written.
    stunCreateUserName(source, keys, userName);
    stunCreatePassword(*userName, keys, password);
}

} // namespace ourstun
