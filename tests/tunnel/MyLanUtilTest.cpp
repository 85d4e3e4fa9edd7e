/*
 * Exercises the probe that asks a peer over UDP whether it is on the same LAN, using real sockets
 * on loopback addresses. One engine object sends a request with an id, and a second engine or a
 * raw socket receives it and may answer. The callback given with the probe then hears yes or no,
 * and no is also what a time-out, a socket error or a replaced probe gives. Sockets and timers
 * advance just while a test runs the reactor, so a check made before that shows what happened
 * inside the call itself.
 */
#include "tunnel/MyLanUtil.h"
#include "tunnel/LanUtil.h"
#include "tunnel/SameLanCallback.h"

#include "support/Bytes.h"
#include "support/ReactorLoop.h"
#include "support/TraceCapture.h"
#include "util/Reactor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using testsupport::runFor;
using testsupport::runUntil;

const std::string LOOPBACK = "127.0.0.1";

// Keeps each answer in order, so a test can check the value as well as that no second answer came.
struct RecordingCallback : SameLanCallback {
    void isOnSameLan() override { answers.push_back(true); }
    void isNotOnSameLan() override { answers.push_back(false); }
    std::vector<bool> answers;
};

using testsupport::bytes;

// Four bytes, highest first: 50000 becomes 00 00 C3 50.
std::string bigEndian(std::uint32_t value)
{
    return bytes({int(value >> 24), int((value >> 16) & 0xff), int((value >> 8) & 0xff), int(value & 0xff)});
}

// Reads the id from bytes 1 to 4, behind the type byte, so the message must have at least five
// bytes.
std::uint32_t idOf(const std::string& message)
{
    std::uint32_t id = 0;
    // The unsigned cast matters for bytes from 0x80 up, which would be sign-extended as plain char
    // and spoil the higher bytes of the id.
    for (int i = 1; i <= 4; ++i)
        id = (id << 8) | static_cast<unsigned char>(message[i]);
    return id;
}

// A plain UDP socket on a loopback address, the other end of the probe.
class RawPeer {
public:
    // Binds with port 0, so the system picks a free one, and reads it back with getsockname. If
    // either call fails, port() stays 0.
    explicit RawPeer(const std::string& address = LOOPBACK)
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, address.c_str(), &local.sin_addr);
        socklen_t length = sizeof local;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) == 0)
            port_ = ntohs(local.sin_port);
    }
    ~RawPeer() { ::close(fd_); }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    int port() const { return port_; }

    void sendTo(int port, const std::string& message) const
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<unsigned short>(port));
        inet_pton(AF_INET, LOOPBACK.c_str(), &to.sin_addr);
        ::sendto(fd_, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    // Runs the reactor until a datagram arrives or the time is up.
    std::optional<std::string> receive(Reactor& reactor, double seconds = 2.0) const
    {
        std::optional<std::string> got;
        runUntil(
            reactor,
            [this, &got] {
                char buffer[2048];
                // Must not block: the reactor that makes the engines send runs on this same
                // thread, between the polls.
                const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
                // Zero is a received empty datagram and counts as one; -1 means nothing has
                // arrived yet, so polling goes on. When the time runs out the result stays empty.
                if (n >= 0)
                    got = std::string(buffer, static_cast<size_t>(n));
                return got.has_value();
            },
            seconds);
        return got;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

class MyLanUtilTest : public ::testing::Test {
protected:
    // Both engines take a port chosen at bind time, and alice is made known to the answerer alone,
    // so a yes for her has to come from there.
    void SetUp() override
    {
        prober.bindLocalUdp();
        answerer.bindLocalUdp();
        ASSERT_NE(prober.getLocalUdpPort(), 0);
        ASSERT_NE(answerer.getLocalUdpPort(), 0);
        answerer.addLocalUserId("alice");
    }

    // A request as a peer at 127.0.0.1 writes it, answers to go to replyPort.
    static std::string requestFor(const std::string& user, int replyPort, std::uint32_t id = 77)
    {
        return MyLanUtil::makeRequest(id, LOOPBACK, replyPort, user);
    }

    // Returns at the first answer and does not look for another; tests that rule out a second one
    // run the reactor further.
    bool answered(const RecordingCallback& callback, double seconds = 2.0)
    {
        return runUntil(
            reactor, [&callback] { return !callback.answers.empty(); }, seconds);
    }

    Reactor reactor; // the process default: the probes' sockets and timers live on it
    // Declared after the reactor, so both engines are destroyed before it.
    MyLanUtil prober{LOOPBACK};
    MyLanUtil answerer{LOOPBACK};
    RecordingCallback callback;
};

TEST_F(MyLanUtilTest, WireFormOfRequestAndResponse)
{
    EXPECT_EQ(MyLanUtil::makeRequest(9, "192.168.1.20", 50000, "alice"),
              bytes({0x01, 0x00, 0x00, 0x00, 0x09, 0xC0, 0xA8, 0x01, 0x14, 0x00, 0x00, 0xC3, 0x50, 0x61, 0x6C, 0x69,
                     0x63, 0x65}));
    // Type 2, the id of the request answered, then 1 for yes or 0 for no.
    EXPECT_EQ(MyLanUtil::makeResponse(9, true), bytes({0x02, 0x00, 0x00, 0x00, 0x09, 0x01}));
    EXPECT_EQ(MyLanUtil::makeResponse(0xA1B2C3D4, false), bytes({0x02, 0xA1, 0xB2, 0xC3, 0xD4, 0x00}));
}

TEST_F(MyLanUtilTest, RequestCarriesARandomIdAndOnlyItsAnswerEndsTheProbe)
{
    RawPeer peer;
    RecordingCallback first;
    prober.isOnSameLan(&first, "alice", LOOPBACK, peer.port());
    const auto firstRequest = peer.receive(reactor);
    ASSERT_TRUE(firstRequest);
    std::string masked = *firstRequest;
    // The id differs from run to run, so its four bytes are zeroed before the rest is compared.
    masked.replace(1, 4, 4, '\0');
    EXPECT_EQ(masked, bytes({0x01, 0, 0, 0, 0, 127, 0, 0, 1}) + bigEndian(prober.getLocalUdpPort()) + "alice");

    // Starting a second probe replaces the first, whose caller is owed a no but must not get it
    // while this call is still running.
    prober.isOnSameLan(&callback, "alice", LOOPBACK, peer.port());
    EXPECT_TRUE(first.answers.empty()) << "not inside the second caller's call";
    ASSERT_TRUE(answered(first));
    EXPECT_EQ(first.answers, std::vector<bool>{false}) << "the replaced probe is answered from the next pass";
    const auto request = peer.receive(reactor);
    ASSERT_TRUE(request);
    const std::uint32_t id = idOf(*request);
    EXPECT_NE(id, idOf(*firstRequest)) << "every probe draws its own id";

    testsupport::TraceCapture log{"TUNNEL", "INFO"};
    RawPeer otherHost("127.0.0.2");
    otherHost.sendTo(prober.getLocalUdpPort(), MyLanUtil::makeResponse(id, true));
    peer.sendTo(prober.getLocalUdpPort(), MyLanUtil::makeResponse(id + 1, true));
    peer.sendTo(prober.getLocalUdpPort(), MyLanUtil::makeResponse(idOf(*firstRequest), true));
    // Waiting for all three log lines proves the answers were read, so the empty callback below
    // means they were ignored and not just still under way.
    ASSERT_TRUE(runUntil(reactor, [&log] {
        int ignored = 0;
        for (const auto& line : log.lines())
            ignored += line.find("does not answer the pending request, ignored") != std::string::npos;
        return ignored == 3;
    }));
    EXPECT_TRUE(callback.answers.empty()) << "wrong host, wrong id and the replaced probe's id are ignored";

    peer.sendTo(prober.getLocalUdpPort(), MyLanUtil::makeResponse(id, true));
    ASSERT_TRUE(answered(callback));
    EXPECT_EQ(callback.answers, std::vector<bool>{true});
    EXPECT_EQ(first.answers, std::vector<bool>{false});
}

TEST_F(MyLanUtilTest, ProbeBetweenTwoEngines)
{
    struct Case {
        const char* name;
        std::string user;
        bool answererEnabled;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"registered user", "alice", true, true},
        {"unknown user", "bob", true, false},
        {"letter case differs", "Alice", true, false},
        {"answerer's check is off", "alice", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With its check off the answerer still replies, but with a no; the log check below
        // expects that reply in the last case.
        answerer.enableLanCheck(c.answererEnabled);
        RecordingCallback result;
        testsupport::TraceCapture log{"TUNNEL", "INFO"};
        prober.isOnSameLan(&result, c.user, LOOPBACK, answerer.getLocalUdpPort());
        ASSERT_TRUE(answered(result));
        EXPECT_EQ(result.answers, std::vector<bool>{c.expected});
        // A time-out also ends in false, so the answer alone cannot show that the peer replied;
        // the log line can.
        EXPECT_TRUE(
            log.contains(c.expected ? "Received OK, we are on same LAN" : "Received ERROR, we are not on same LAN"))
            << "answered by the other engine, not by the time-out";
        // Gives a timer left over from the answered probe the chance to fire.
        runFor(reactor, 0.6);
        EXPECT_EQ(result.answers.size(), 1U) << "no second answer from the time-out";
    }
}

TEST_F(MyLanUtilTest, AnswerGoesToTheAddressInTheRequestNotToItsSource)
{
    RawPeer source;
    RawPeer replyTo;
    // The id has four different bytes, so a response that reversed or dropped any of them would
    // show up in the comparison.
    source.sendTo(answerer.getLocalUdpPort(), requestFor("alice", replyTo.port(), 0x01020304));
    const auto response = replyTo.receive(reactor);
    ASSERT_TRUE(response);
    EXPECT_EQ(*response, bytes({0x02, 0x01, 0x02, 0x03, 0x04, 0x01}));
    // The wait can be short because the response has already arrived at the other socket.
    EXPECT_FALSE(source.receive(reactor, 0.1));
}

TEST_F(MyLanUtilTest, RequestNamingAnotherHostIsNotAnswered)
{
    testsupport::TraceCapture log{"TUNNEL", "INFO"};
    RawPeer source;
    RawPeer victim("127.0.0.2");
    source.sendTo(answerer.getLocalUdpPort(), MyLanUtil::makeRequest(5, "127.0.0.2", victim.port(), "alice"));
    EXPECT_FALSE(victim.receive(reactor, 0.3)) << "the probe must not reflect answers to third parties";
    EXPECT_TRUE(log.contains("but came from 127.0.0.1, not answered"));
}

TEST_F(MyLanUtilTest, TimeOutAgainstASilentPeer)
{
    RawPeer silent;
    const auto started = std::chrono::steady_clock::now();
    prober.isOnSameLan(&callback, "alice", LOOPBACK, silent.port());
    // Shows that the request did go out, so the no that follows comes from waiting and not from a
    // failed send.
    EXPECT_TRUE(silent.receive(reactor));
    ASSERT_TRUE(answered(callback));
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(callback.answers, std::vector<bool>{false});
    // The lower bound catches a no given too early; the upper one leaves room for a slow machine.
    EXPECT_GE(waited, std::chrono::milliseconds(450));
    EXPECT_LT(waited, std::chrono::milliseconds(1500));
}

TEST_F(MyLanUtilTest, DisabledCheckAnswersAtOnceAndSendsNothing)
{
    RawPeer peer;
    prober.enableLanCheck(false);
    prober.isOnSameLan(&callback, "alice", LOOPBACK, peer.port());
    // Checked before the reactor runs, so the answer must have come inside isOnSameLan.
    EXPECT_EQ(callback.answers, std::vector<bool>{false});
    EXPECT_FALSE(peer.receive(reactor, 0.2));
}

TEST_F(MyLanUtilTest, UnreachableAddressIsAnsweredAtOnce)
{
    // Ports 0, 70000 and -1 lie outside 1 to 65535. Cut to 16 bits, 70000 would become the valid
    // port 4464, so the range has to be checked on the full int.
    for (const auto& [address, port] : std::vector<std::pair<std::string, int>>{
             {"", 4000}, {"0.0.0.0", 4000}, {LOOPBACK, 0}, {LOOPBACK, 70000}, {LOOPBACK, -1}}) {
        RecordingCallback result;
        prober.isOnSameLan(&result, "alice", address, port);
        EXPECT_EQ(result.answers, std::vector<bool>{false}) << address << ":" << port;
    }
}

// Each short datagram follows a whole one, so a reader that ignores the length finds the
// rest of the earlier datagram in the receive buffer.
TEST_F(MyLanUtilTest, ShortDatagramsAreDropped)
{
    testsupport::TraceCapture log{"TUNNEL", "INFO"};
    RawPeer peer;
    // Thirteen bytes of type, id, address and port plus the five of "alice" make 18. Cutting to 12
    // below takes away the name and the last byte of the port.
    const std::string request = requestFor("alice", peer.port());
    peer.sendTo(answerer.getLocalUdpPort(), request);
    ASSERT_TRUE(peer.receive(reactor));
    peer.sendTo(answerer.getLocalUdpPort(), request.substr(0, 12));
    EXPECT_FALSE(peer.receive(reactor, 0.2)) << "a 12-byte request must not be answered";
    EXPECT_TRUE(log.contains("Request of 12 bytes is too short, dropped"));

    prober.isOnSameLan(&callback, "alice", LOOPBACK, peer.port());
    const auto probe = peer.receive(reactor);
    ASSERT_TRUE(probe);
    const std::string response = MyLanUtil::makeResponse(idOf(*probe), true);
    // None of these may end the probe: a response of full length with type 9, one of five bytes
    // that lacks the yes or no, and an empty datagram.
    peer.sendTo(prober.getLocalUdpPort(), "\x09" + response.substr(1));
    peer.sendTo(prober.getLocalUdpPort(), response.substr(0, 5));
    peer.sendTo(prober.getLocalUdpPort(), "");
    ASSERT_TRUE(answered(callback));
    EXPECT_EQ(callback.answers, std::vector<bool>{false}) << "only the time-out ends the probe";
    EXPECT_TRUE(log.contains("Response of 5 bytes is too short, dropped"));
    EXPECT_TRUE(log.contains("ERROR: Unknown input = "));
}

TEST_F(MyLanUtilTest, SocketErrorEndsThePendingProbeOnce)
{
    RawPeer peer;
    prober.isOnSameLan(&callback, "alice", LOOPBACK, peer.port());
    // Called by hand in place of a real socket error; the answer is expected inside this call.
    prober.onError("Connection refused", NO_ICMP_ERROR);
    EXPECT_EQ(callback.answers, std::vector<bool>{false});
    runFor(reactor, 0.7);
    EXPECT_EQ(callback.answers.size(), 1U) << "the time-out must not answer again";
}

TEST_F(MyLanUtilTest, CancelledProbeIsNeverAnswered)
{
    RawPeer peer;
    RecordingCallback other;
    prober.isOnSameLan(&callback, "alice", LOOPBACK, peer.port());
    const auto request = peer.receive(reactor);
    ASSERT_TRUE(request);
    // The first cancel names a callback that no probe was started for, the second the one that is
    // waiting. The matching answer and the time-out then both get their chance, and neither may
    // reach a callback.
    prober.cancel(&other);
    prober.cancel(&callback);
    peer.sendTo(prober.getLocalUdpPort(), MyLanUtil::makeResponse(idOf(*request), true));
    runFor(reactor, 0.7);
    EXPECT_TRUE(callback.answers.empty());
    EXPECT_TRUE(other.answers.empty());
}

TEST_F(MyLanUtilTest, ProbePendingWhenTheProbeObjectGoesNeverFires)
{
    RawPeer peer;
    auto doomed = std::make_unique<MyLanUtil>(LOOPBACK);
    doomed->bindLocalUdp();
    doomed->isOnSameLan(&callback, "alice", LOOPBACK, peer.port());
    ASSERT_TRUE(peer.receive(reactor));
    // The probe is still waiting here, so its timer must go with the object; firing later it would
    // work on a destroyed one.
    doomed.reset();
    runFor(reactor, 0.7);
    EXPECT_TRUE(callback.answers.empty());
}

TEST_F(MyLanUtilTest, CallbackMayStartTheNextProbe)
{
    // Asks for bob, who is unknown, and on that no starts a probe for alice from inside the
    // callback. Just the first answer starts another, so the chain ends with two.
    struct Chaining : SameLanCallback {
        void isOnSameLan() override { answers.push_back(true); }
        void isNotOnSameLan() override
        {
            // Recorded before the next probe starts, so the count is already right should that
            // call answer at once.
            answers.push_back(false);
            if (answers.size() == 1)
                util->isOnSameLan(this, "alice", LOOPBACK, port);
        }
        MyLanUtil* util = nullptr;
        int port = 0;
        std::vector<bool> answers;
    } chaining;
    chaining.util = &prober;
    chaining.port = answerer.getLocalUdpPort();
    prober.isOnSameLan(&chaining, "bob", LOOPBACK, answerer.getLocalUdpPort());
    ASSERT_TRUE(runUntil(reactor, [&chaining] { return chaining.answers.size() == 2; }));
    EXPECT_EQ(chaining.answers, (std::vector<bool>{false, true}));
}

// A caller that asks again whenever it hears "no" must not hold the engine thread: the caller
// it replaces is answered from the next pass, one answer per probe.
TEST_F(MyLanUtilTest, ACallerThatRetriesOnNoCannotKeepASecondProbeGoing)
{
    RawPeer silent;
    struct Retrying : SameLanCallback {
        void isOnSameLan() override { answers.push_back(true); }
        void isNotOnSameLan() override
        {
            answers.push_back(false);
            // The limit ends the test with a failure instead of an endless loop if each retry were
            // answered inside the call.
            if (answers.size() < 100)
                util->isOnSameLan(this, "alice", LOOPBACK, port);
        }
        MyLanUtil* util = nullptr;
        int port = 0;
        std::vector<bool> answers;
    } retrying;
    retrying.util = &prober;
    retrying.port = silent.port();
    prober.isOnSameLan(&retrying, "alice", LOOPBACK, silent.port());
    // Replaces the retrying caller's probe. Its no comes on the next pass and makes it probe
    // again, which in turn replaces this one, so each caller has one answer while the retry is
    // still waiting.
    prober.isOnSameLan(&callback, "alice", LOOPBACK, silent.port());
    EXPECT_TRUE(retrying.answers.empty());
    ASSERT_TRUE(answered(callback));
    EXPECT_EQ(callback.answers, std::vector<bool>{false}) << "replaced by the retry";
    EXPECT_EQ(retrying.answers, std::vector<bool>{false});
    // The retry is still pending and its callback is a local that dies before the fixture's
    // prober, so it is withdrawn first.
    prober.cancel(&retrying);
}

// The facade's probe binds to every address, so only what needs no socket is exercised here.
TEST(LanUtilTest, ProbeIsMadeAgainAfterCleanup)
{
    testsupport::TraceCapture log{"TUNNEL", "SEVERE"};
    LanUtil::enableLanCheck(false);
    EXPECT_FALSE(LanUtil::isLanCheckEnabled());
    EXPECT_TRUE(log.contains("Lan check is disabled (by config)"));
    RecordingCallback callback;
    // With the check off the answer comes inside the call and no socket is opened.
    LanUtil::isOnSameLan(&callback, "alice", LOOPBACK, 4000);
    EXPECT_EQ(callback.answers, std::vector<bool>{false});

    // The cleanup drops the disabled probe together with its setting, and the questions after it
    // are answered by a new one. The second cleanup keeps that one from reaching later tests in
    // the process.
    LanUtil::cleanup();
    EXPECT_TRUE(LanUtil::isLanCheckEnabled()) << "a fresh probe starts enabled";
    EXPECT_EQ(LanUtil::getLocalUdpPort(), 0);
    LanUtil::cleanup();
}

} // namespace
