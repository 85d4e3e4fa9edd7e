// The blocking STUN client without a real server: host-name parsing, the socket routines' edges,
// a scripted responder for the RTP/RTCP pair choice, and a server that never answers.

#include "stun/StunBlockingClient.h"
#include "stun/udp.h"

#include "support/LoopbackSocket.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ourstun;
using Clock = std::chrono::steady_clock;

// In host byte order: the top byte 0x7f is 127 and the lowest is 1. The tests compare parsed
// addresses with this value directly, without ntohl.
constexpr unsigned int LOOPBACK = 0x7f000001;

struct HostNameCase {
    std::string text;
    unsigned short defaultPort;
    bool ok;
    // Compared only when ok is true, so the zeros in the refused rows of the table are fillers.
    unsigned short port;
};

TEST(StunParseHostNameTest, PortRangeAndFallbackToTheDefault)
{
    // The rows sit on both edges of the accepted range: 1024 and 65534 pass, 1023 and 65535 do
    // not. A run of digits too long for an integer type must be refused, not wrapped into the
    // range or swapped for the default.
    const std::vector<HostNameCase> cases = {
        {"127.0.0.1", 3478, true, 3478},
        {"127.0.0.1:5000", 3478, true, 5000},
        {"127.0.0.1:1024", 3478, true, 1024},
        {"127.0.0.1:65534", 3478, true, 65534},
        {"127.0.0.1:80", 3478, false, 0},
        {"127.0.0.1:1023", 3478, false, 0},
        {"127.0.0.1:65535", 3478, false, 0},
        {"127.0.0.1:99999999999999999999999", 3478, false, 0},
        // Not all a number: the default port.
        {"127.0.0.1:abc", 3478, true, 3478},
        {"127.0.0.1:5000x", 3478, true, 3478},
        {"127.0.0.1:", 3478, true, 3478},
        {"127.0.0.1:-5000", 3478, true, 3478},
        // The range holds for the default too.
        {"127.0.0.1", 80, false, 0},
        {"localhost:4000", 3478, true, 4000},
    };
    for (const HostNameCase& c : cases) {
        // A copy, because the parser takes a mutable char pointer and the case itself is const.
        std::string text = c.text;
        unsigned int ip = 0;
        unsigned short port = 0;
        EXPECT_EQ(stunParseHostName(text.data(), ip, port, c.defaultPort), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(ip, LOOPBACK) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
}

TEST(StunParseHostNameTest, AFailedLookupSaysSoAndFails)
{
    // Two ways to have no address: a name under .invalid, a top-level domain reserved so that it
    // does not resolve, and a text with nothing before the colon.
    for (std::string text : {std::string("no-such-host.invalid"), std::string(":5000")}) {
        unsigned int ip = 0;
        unsigned short port = 0;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(stunParseHostName(text.data(), ip, port, 3478)) << text;
        // rfind with position 0 looks at the start of the text alone, so this is a prefix check.
        // What follows the prefix is left open.
        EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("error was ", 0), 0u) << text;
    }
}

TEST(StunParseHostNameTest, ServerNameTakesTheStunPortAndMarksAFailure)
{
    std::string good = "127.0.0.1";
    StunAddress4 address;
    EXPECT_TRUE(stunParseServerName(good.data(), address));
    EXPECT_EQ(address.ip, LOOPBACK);
    EXPECT_EQ(address.port, 3478);

    // The address object is used again on purpose. It holds port 3478 from the call above, so
    // 65535 can only have been written by the failing call.
    std::string bad = "127.0.0.1:80";
    EXPECT_FALSE(stunParseServerName(bad.data(), address));
    EXPECT_EQ(address.port, 65535);
}

// A bound loopback socket that never answers.
class SilentPeer {
public:
    // bindLoopback returns the descriptor and writes the chosen port into port_ through its second
    // argument.
    SilentPeer() : fd_(testsupport::bindLoopback(SOCK_DGRAM, port_)) {}
    ~SilentPeer() { ::close(fd_); }
    // A copy would hold the same descriptor, and the second destructor would close it again.
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;

    StunAddress4 address() const { return StunAddress4{static_cast<std::uint16_t>(port_), LOOPBACK}; }

private:
    // Must stay declared before fd_. Members are initialised in declaration order, so the 0 is
    // stored first and bindLoopback then overwrites it; the other way round the 0 would wipe out
    // the bound port.
    int port_ = 0;
    int fd_;
};

// Runs one stunTest call, checks that it fails, and hands back what the call wrote to standard
// error. The peer keeps its port bound meanwhile, so a request sent there is swallowed without a
// reply.
std::string stunTestErrors(int test)
{
    SilentPeer peer;
    StunAddress4 server = peer.address();
    testing::internal::CaptureStderr();
    const bool ok = stunTest(server, test, false, nullptr);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok) << test;
    return errors;
}

TEST(StunBlockingClientTest, AnUnknownTestNumberIsAFailureNotAnAbort)
{
    // Values below the range and values from the gaps between the test numbers in use; 10, for
    // one, is a real test and is answered in the NAT cases further down.
    for (int test : {0, 6, 7, 9, 12, -1}) {
        const Clock::time_point start = Clock::now();
        // The whole captured text is compared, so an extra diagnostic fails the test just as a
        // missing one does.
        EXPECT_EQ(stunTestErrors(test), "Test " + std::to_string(test) + " is unkown\n");
        // Refused before any wait for an answer.
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(STUN_ANSWER_WAIT_MS / 2)) << test;
    }
}

// Each blocking call against a server that never answers fails cleanly within its time limit.
TEST(StunBlockingClientTest, EveryCallGivesUpOnASilentServer)
{
    SilentPeer peer;
    struct Call {
        const char* name;
        // Returns true when the call failed in the expected way, which lets calls with different
        // return types and output parameters share one loop.
        std::function<bool(StunAddress4&)> failed;
        std::chrono::milliseconds limit;
    };
    const std::chrono::milliseconds answerLimit(STUN_ANSWER_WAIT_MS);
    const std::vector<Call> calls = {
        {"stunTest", [](StunAddress4& server) { return !stunTest(server, 1, false, nullptr); }, answerLimit},
        {"stunOpenSocket",
         [](StunAddress4& server) {
             StunAddress4 mapped;
             return stunOpenSocket(server, &mapped) == INVALID_SOCKET;
         },
         answerLimit},
        {"stunOpenSocketPair",
         [](StunAddress4& server) {
             StunAddress4 mapped;
             // Both start out invalid, so the check below accepts a call that leaves them alone as
             // well as one that resets them. What it rules out is a failed call that hands out a
             // descriptor.
             int fd1 = INVALID_SOCKET;
             int fd2 = INVALID_SOCKET;
             return !stunOpenSocketPair(server, &mapped, &fd1, &fd2) && fd1 == INVALID_SOCKET && fd2 == INVALID_SOCKET;
         },
         answerLimit},
        // Seven rounds of 150 ms without an answer to test 1.
        {"stunNatType", [](StunAddress4& server) { return stunNatType(server, false) == NatBlocked; },
         std::chrono::milliseconds(1500)},
    };
    for (const Call& call : calls) {
        // A fresh copy for each call: they take the address by mutable reference, so a change made
        // by one must not reach the next.
        StunAddress4 server = peer.address();
        const Clock::time_point start = Clock::now();
        EXPECT_TRUE(call.failed(server)) << call.name;
        // The extra second absorbs scheduling delays. For stunNatType the seven rounds add up to
        // 1050 ms, its limit is 1500 ms, and the check fails at 2500 ms.
        EXPECT_LT(Clock::now() - start, call.limit + std::chrono::milliseconds(1000)) << call.name;
    }
}

// Answers Binding Requests as its script says: the mapped address to report for a test number
// and the requester's port, or none to stay silent. Every answer names the responder itself as
// the alternate server, so that test 10 comes back to it. A noisy responder first sends the
// requester a malformed datagram and an answer to a test nobody ran.
class ScriptedResponder {
public:
    using Script = std::function<std::optional<StunAddress4>(int test, std::uint16_t fromPort)>;

    explicit ScriptedResponder(Script script, bool noisy = false)
        : fd_(testsupport::bindLoopback(SOCK_DGRAM, port_)),
          script_(std::move(script)),
          noisy_(noisy),
          thread_([this] { serve(); })
    {
    }
    ~ScriptedResponder()
    {
        // The order matters: raise the flag, wait for the thread, then close. Closing first would
        // leave serve() polling a descriptor number that the system may already have given to
        // another socket.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    ScriptedResponder(const ScriptedResponder&) = delete;
    ScriptedResponder& operator=(const ScriptedResponder&) = delete;

    StunAddress4 address() const { return StunAddress4{static_cast<std::uint16_t>(port_), LOOPBACK}; }

private:
    void serve()
    {
        while (!stop_) {
            // The 50 ms limit is what lets the loop look at stop_ again when no request comes, so
            // it also bounds how long the destructor waits.
            if (!waitForMessage(fd_, 50)) {
                continue;
            }
            char buf[2048];
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t length = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            StunMessage request;
            // The length is tested first because recvfrom reports an error as -1, which the cast
            // to unsigned would turn into a huge size.
            if (length <= 0 || !stunParseMessage(buf, static_cast<unsigned int>(length), request, false)) {
                continue;
            }
            // The test number travels in the first byte of the transaction id. The source port is
            // passed on so that a script can play a NAT that keeps ports.
            const std::optional<StunAddress4> mapped =
                script_(request.header.transactionId.octet[0], ntohs(from.sin_port));
            if (!mapped) {
                // Leaves before the noisy part, so a test without an answer gets no junk either.
                continue;
            }
            if (noisy_) {
                // sizeof counts the closing NUL, which makes 19 bytes: one short of the 20-byte
                // STUN header.
                static constexpr char JUNK[] = "not a STUN message";
                ::sendto(fd_, JUNK, sizeof JUNK, 0, reinterpret_cast<const sockaddr*>(&from), fromLength);
                // Changed in a copy, because the real answer below still needs the request's own
                // id. No NAT case of this file has a test 42.
                StunMessage foreign = request;
                foreign.header.transactionId.octet[0] = 42;
                answer(foreign, *mapped, from, fromLength);
            }
            // Sent last, so a client of a noisy responder has to get past two useless datagrams
            // before it reaches the one that counts.
            answer(request, *mapped, from, fromLength);
        }
    }

    // Builds a Binding Response from the request's transaction id, by which the client recognises
    // its answer, and the scripted address. Family 1 is IPv4.
    void answer(const StunMessage& request, const StunAddress4& mapped, const sockaddr_in& to, socklen_t toLength)
    {
        StunMessage answer;
        answer.header.type = BindResponseMsg;
        answer.header.transactionId = request.header.transactionId;
        answer.hasMappedAddress = true;
        answer.mappedAddress.family = 1;
        answer.mappedAddress.address = mapped;
        answer.hasChangedAddress = true;
        answer.changedAddress.family = 1;
        // address() reads port_ on the serving thread without a lock. That works because the port
        // is set before the thread starts and does not change afterwards.
        answer.changedAddress.address = address();
        char buf[2048];
        const unsigned int size = stunEncodeMessage(answer, buf, sizeof buf, StunAtrString{}, false);
        ::sendto(fd_, buf, size, 0, reinterpret_cast<const sockaddr*>(&to), toLength);
    }

    int port_ = 0;
    int fd_;
    Script script_;
    bool noisy_;
    // Written by the thread that destroys the responder and read by the serving thread, hence
    // atomic.
    std::atomic<bool> stop_{false};
    // Declared last so that it is initialised last: serve() starts running at once and uses the
    // socket, the script and both flags.
    std::thread thread_;
};

// Answers each Binding Request with the next mapped port of its list, then stays silent.
ScriptedResponder::Script mappedPorts(std::vector<std::uint16_t> ports)
{
    // The position in the list lives in the closure, which is why the lambda is mutable. Ports are
    // handed out in order of arrival, whatever the test number or the sending socket, so a
    // repeated request would use up an entry.
    return
        [ports = std::move(ports), next = std::size_t{0}](int, std::uint16_t) mutable -> std::optional<StunAddress4> {
            if (next == ports.size()) {
                return std::nullopt;
            }
            return StunAddress4{ports[next++], 0x0a000001};
        };
}

// The local port of a socket, or 0 when it is closed.
int localPort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // getsockname fails on a closed descriptor, which gives the 0. Otherwise the port is turned
    // from network to host order.
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 ? ntohs(address.sin_port) : 0;
}

// Finds out by binding the port and letting it go again. The answer describes that moment; the
// port is not reserved.
bool portIsFree(int port)
{
    const int fd = openPort(static_cast<unsigned short>(port), 0, false);
    ::close(fd);
    return fd != INVALID_SOCKET;
}

// The first of three free ports in a row.
int freeTriple()
{
    for (;;) {
        // Clearing the two low bits rounds down to a multiple of 4: 5007 becomes 5004, and the
        // three ports are 5004 to 5006. The highest possible base, 65532, still leaves base + 2
        // within 16 bits.
        const int base = stunRandomPort() & ~3;
        if (portIsFree(base) && portIsFree(base + 1) && portIsFree(base + 2)) {
            return base;
        }
    }
}

TEST(StunBlockingClientTest, ThePairIsAnEvenPublicPortAndTheNextOne)
{
    struct PairCase {
        std::vector<std::uint16_t> mapped;
        bool ok;
        int firstSocket; // 0, 1 or 2 of base, base + 1, base + 2
    };
    // 5000 is even and 5001 follows, so the first two sockets are the pair. With 5001 first, the
    // pair starts at 5002 on the second socket. The failing rows lack the successor or start at an
    // odd port; 5000, 5002, 5003 fails although its last two ports would fit.
    const std::vector<PairCase> cases = {
        {{5000, 5001, 5002}, true, 0},  {{5001, 5002, 5003}, true, 1},  {{5000, 5002, 5003}, false, 0},
        {{5001, 5003, 5004}, false, 0}, {{5001, 5002, 5004}, false, 0},
    };
    for (const PairCase& c : cases) {
        const std::string name =
            std::to_string(c.mapped[0]) + "," + std::to_string(c.mapped[1]) + "," + std::to_string(c.mapped[2]);
        // A new responder for each case, since its list of ports is used up by the requests.
        ScriptedResponder mapper(mappedPorts(c.mapped));
        StunAddress4 server = mapper.address();
        StunAddress4 mapped;
        int fd1 = INVALID_SOCKET;
        int fd2 = INVALID_SOCKET;
        const int base = freeTriple();
        // An assertion, not an expectation: the checks below read the descriptors and close them
        // on the strength of this result.
        ASSERT_EQ(stunOpenSocketPair(server, &mapped, &fd1, &fd2, base), c.ok) << name;
        if (c.ok) {
            // firstSocket is both an index into the mapped ports and an offset from base. In the
            // second row it is 1: mapped port 5002, with the sockets on base + 1 and base + 2.
            EXPECT_EQ(mapped.port, c.mapped[c.firstSocket]) << name;
            EXPECT_EQ(localPort(fd1), base + c.firstSocket) << name;
            EXPECT_EQ(localPort(fd2), base + c.firstSocket + 1) << name;
            ::close(fd1);
            ::close(fd2);
        }
        // No socket kept but the two returned.
        for (int i = 0; i < 3; ++i) {
            // Skips the two ports that were returned. After a success with firstSocket 1 only base
            // is probed; after a failure all three are.
            if (!c.ok || i < c.firstSocket || i > c.firstSocket + 1) {
                EXPECT_TRUE(portIsFree(base + i)) << name << " socket " << i;
            }
        }
    }
}

// Sends junk to a loopback port every 100 ms until it goes or its time is up.
class JunkFlood {
public:
    JunkFlood(int port, std::chrono::milliseconds lasting)
        : fd_(openPort(0, LOOPBACK, false)),
          port_(port),
          lasting_(lasting),
          thread_([this] { flood(); })
    {
    }
    ~JunkFlood()
    {
        // The thread may be in its 100 ms sleep, so the join can take about that long.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    JunkFlood(const JunkFlood&) = delete;
    JunkFlood& operator=(const JunkFlood&) = delete;

private:
    void flood()
    {
        char junk[] = "junk";
        const Clock::time_point end = Clock::now() + lasting_;
        // The time limit matters when the client under test waits for as long as input arrives:
        // the junk then dries up, the call returns, and the test fails on its duration instead of
        // hanging.
        while (!stop_ && Clock::now() < end) {
            sendMessage(fd_, junk, sizeof junk, LOOPBACK, static_cast<unsigned short>(port_), false);
            // Shorter than the 150 ms round of the NAT test, so junk keeps arriving while a round
            // is waiting.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    int fd_;
    int port_;
    std::chrono::milliseconds lasting_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(StunNatTypeTest, InputThatFilesNothingDoesNotStretchTheWait)
{
    SilentPeer peer;
    StunAddress4 server = peer.address();
    StunAddress4 source{0, LOOPBACK};
    const int port = freeTriple();
    // Five seconds of junk is far beyond the 2000 ms allowed below, so a wait that each datagram
    // prolongs would show. The port passed to stunNatType is the one flooded.
    JunkFlood flood(port, std::chrono::seconds(5));
    const Clock::time_point start = Clock::now();
    testing::internal::CaptureStderr(); // the junk's parse errors
    const NatClass result = stunNatType(server, false, nullptr, nullptr, port, &source);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, NatBlocked);
    // Seven rounds of 150 ms, as without the junk.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000));
}

// Addresses this host does not own: a mapped address there means a NAT in between.
constexpr unsigned int ELSEWHERE = 0xc0000207;
// Differs from ELSEWHERE in the last byte alone, enough for test 10 to report another mapping than
// test 1.
constexpr unsigned int ELSEWHERE_TOO = 0xc0000208;

TEST(StunNatTypeTest, AnswersAreFiledByTestNumber)
{
    struct NatCase {
        const char* name;
        // A test number missing from the map gets no answer at all.
        std::map<int, unsigned int> mappedIp; // the tests answered and the IP each answer reports
        bool noisy;
        NatClass expected;
    };
    // An answer to test 2 gives independent filtering, one to test 3 but not 2 address-dependent,
    // and neither port-dependent. A different IP in test 10 outweighs the filtering: that row
    // answers test 2 as well and still expects a dependent mapping.
    const std::vector<NatCase> cases = {
        {"only test 1", {{1, ELSEWHERE}}, false, NatPortDependentFiltering},
        {"tests 1 and 2", {{1, ELSEWHERE}, {2, ELSEWHERE}}, false, NatIndependentFiltering},
        {"tests 1 and 3", {{1, ELSEWHERE}, {3, ELSEWHERE}}, false, NatAddressDependentFiltering},
        {"test 10 mapped elsewhere", {{1, ELSEWHERE}, {2, ELSEWHERE}, {10, ELSEWHERE_TOO}}, false, NatDependentMapping},
        {"test 10 mapped the same", {{1, ELSEWHERE}, {10, ELSEWHERE}}, false, NatPortDependentFiltering},
        {"junk and a foreign answer", {{1, ELSEWHERE}, {3, ELSEWHERE}}, true, NatAddressDependentFiltering},
        {"own address, only test 1", {{1, LOOPBACK}}, false, NatFirewall},
    };
    for (const NatCase& c : cases) {
        // Refers into the table, which outlives the responder, so the script can hold it by
        // reference. Neither thread changes it, so no lock is needed.
        const std::map<int, unsigned int>& mappedIp = c.mappedIp;
        // The mapped port is the requester's own, as a port-preserving NAT would map it.
        ScriptedResponder responder(
            [&mappedIp](int test, std::uint16_t fromPort) -> std::optional<StunAddress4> {
                const auto found = mappedIp.find(test);
                return found == mappedIp.end() ? std::nullopt : std::optional(StunAddress4{fromPort, found->second});
            },
            c.noisy);
        StunAddress4 server = responder.address();
        StunAddress4 source{0, LOOPBACK};
        // Both flags start opposite to what the rows mapped elsewhere expect, so a call that
        // leaves them untouched fails there.
        bool preservePort = false;
        bool hairpin = true;
        const int port = freeTriple();
        // Keeps out of the log the junk's parse errors and the refused sends of the hairpin test
        // from loopback to an address elsewhere.
        testing::internal::CaptureStderr();
        const NatClass result = stunNatType(server, false, &preservePort, &hairpin, port, &source);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, c.expected) << c.name;
        // source went in as loopback with port 0 and comes back as the address that test 1
        // reported. Its port equals the local one because the script echoes the requester's port.
        EXPECT_EQ(source.ip, mappedIp.at(1)) << c.name;
        EXPECT_EQ(source.port, port) << c.name;
        EXPECT_TRUE(preservePort) << c.name;
        // The hairpin test reaches the first socket only when the mapped address is the host's own.
        EXPECT_EQ(hairpin, mappedIp.at(1) == LOOPBACK) << c.name;
    }
}

TEST(StunUdpTest, AMessageThatFillsTheBufferIsRefused)
{
    int port = 0;
    const int receiver = testsupport::bindLoopback(SOCK_DGRAM, port);
    const int sender = openPort(0, LOOPBACK, false);
    ASSERT_NE(sender, INVALID_SOCKET);
    char out[64] = {};
    for (int size : {14, 15, 16}) {
        ASSERT_TRUE(sendMessage(sender, out, size, LOOPBACK, static_cast<unsigned short>(port), false));
        char in[16];
        // Goes in as the room in the buffer and comes out as the size of the message.
        int length = sizeof in;
        unsigned int ip = 0;
        unsigned short from = 0;
        ASSERT_TRUE(waitForMessage(receiver, 1000));
        // Room for the data and its NUL plus one: a datagram as large as the buffer may be cut.
        EXPECT_EQ(getMessage(receiver, in, &length, &ip, &from, false), size <= 14) << size;
        if (size <= 14) {
            EXPECT_EQ(length, size);
            // This byte lies just behind the 14 received ones, so it is the terminator getMessage
            // adds and not part of the data.
            EXPECT_EQ(in[size], '\0');
            EXPECT_EQ(ip, LOOPBACK);
            EXPECT_EQ(from, localPort(sender));
        }
    }
    ::close(sender);
    ::close(receiver);
}

TEST(StunUdpTest, APortInUseIsReported)
{
    int port = 0;
    // Has to stay open until openPort has been tried; closing it earlier would free the port.
    const int holder = testsupport::bindLoopback(SOCK_DGRAM, port);
    testing::internal::CaptureStderr();
    EXPECT_EQ(openPort(static_cast<unsigned short>(port), LOOPBACK, false), INVALID_SOCKET);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Port " + std::to_string(port) + " for receiving UDP is in use\n");
    ::close(holder);
}

// Computes HMAC-SHA1 with OpenSSL directly, so the expected values do not come from the client
// under test. The 20-byte digest gives 40 hex digits.
std::string hmacHex(const std::string& text, const std::string& key)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
         text.size(), digest, &length);
    std::string hex;
    // Two digits and the NUL that snprintf writes.
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

TEST(StunSampleCredentialsTest, TheUserNameIsSignedAndThePasswordDerivedFromIt)
{
    // Two different keys, so that swapping them would show in the checks below.
    const StunSampleKeys keys{"user-key", "password-key"};
    StunAtrString userName;
    StunAtrString password;
    stunGetUserNameAndPassword(StunAddress4{3478, 0xc0a80102}, keys, &userName, &password);

    const std::string name(userName.value, userName.length);
    // 27 characters of prefix and 37 of signature. The prefix opens with the IP in hex and a
    // colon, 9 characters; its other 18 are not compared, but the signature covers them.
    ASSERT_EQ(name.size(), 64u);
    EXPECT_EQ(name.rfind("c0a80102:", 0), 0u) << name;
    const std::string prefix = name.substr(0, 27);
    // The 40 hex digits are cut to 37 to fill the 64 characters.
    EXPECT_EQ(name.substr(27), hmacHex(prefix, "user-key").substr(0, 37));
    // Computed over the complete user name, signature included, and not shortened.
    EXPECT_EQ(std::string(password.value, password.length), hmacHex(name, "password-key"));
}

} // namespace
