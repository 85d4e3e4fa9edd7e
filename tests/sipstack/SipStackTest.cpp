/*
 * Drives a running SipStack over loopback, with raw UDP and TCP sockets as peers and a queue as
 * its user. A peer's request passes through the stack's thread into the user's queue, and the test
 * answers through the stack and reads the peer's socket; for outgoing requests the path is
 * reversed. The fixture builds a new stack for each test. Since the stack works on its own thread,
 * the tests wait in bounded loops for what must happen, and prove that something does not happen
 * by a short wait that stays empty.
 */
#include "SipStackFixture.h"

#include "sipstack/KeepAliveMessage.h"
#include "sipstack/ShutdownMessage.h"
#include "support/Elapsed.h"
#include "support/LoopbackSocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace stacktest;
using looptest::loopback;
using looptest::RawTcpListener;
using looptest::RawUdp;
using sipstack::TransportType;

namespace {

// Adds nothing to the fixture, so these tests run with the default TCP limits, while
// SipStackIdleTest below shortens the idle time.
class SipStackTest : public SipStackFixture {};

// The peer's datagram within the time, parsed; null when none came.
std::unique_ptr<SipMessage> receiveSip(RawUdp& peer, int ms = 2000)
{
    std::string datagram;
    if (!peer.receive(datagram, ms)) {
        return nullptr;
    }
    // Null also stands for a datagram that is no SIP message, so a failed check on the result can
    // mean either silence or unreadable bytes.
    return SipMessage::make(datagram);
}

// What the connection brings until the text ends with the marker (or two seconds pass).
std::string readUntil(int connection, const std::string& marker)
{
    std::string bytes;
    for (int i = 0; i < 100; ++i) {
        // The size is compared first because the subtraction is unsigned and would wrap round for
        // a short text. The marker must be at the very end, so this suits messages without a body;
        // with more bytes behind the marker the loop runs out its 100 rounds of 20 ms.
        if (bytes.size() >= marker.size() && bytes.compare(bytes.size() - marker.size(), marker.size(), marker) == 0) {
            break;
        }
        looptest::readable(connection, 20);
        looptest::drain(connection, bytes);
    }
    return bytes;
}

// What the connection brings until the text has come the number of times (or three seconds pass).
std::string readUntilSeen(int connection, const std::string& text, int times)
{
    std::string bytes;
    // Counts over everything read so far, not over the newest piece, so a text split between two
    // reads is still found.
    const auto seen = [&] {
        int count = 0;
        for (std::size_t at = bytes.find(text); at != std::string::npos; at = bytes.find(text, at + 1)) {
            ++count;
        }
        return count;
    };
    for (int i = 0; i < 150 && seen() < times; ++i) {
        looptest::readable(connection, 20);
        looptest::drain(connection, bytes);
    }
    return bytes;
}

// Whether the other end closes the connection within the time.
bool closedWithin(int connection, int ms)
{
    // Returning true means that drain reported the end of the connection. At least one look is
    // taken however short the time, and whatever arrives meanwhile is thrown away, so a test must
    // read what it needs before it asks this.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::string ignored;
    do {
        looptest::readable(connection, 20);
        if (!looptest::drain(connection, ignored)) {
            return true;
        }
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// The final answer of the request, with a To tag, as its user would send it.
std::unique_ptr<SipMessage> finalAnswer(const SipMessage& request, int code)
{
    std::unique_ptr<SipMessage> answer = sipstack::Helper::makeResponse(request, code);
    // to() is worked on as a copy, so the tag reaches the answer only through setTo.
    sipstack::NameAddr to = answer->to();
    to.setParam("tag", "u1");
    answer->setTo(to);
    return answer;
}

TEST_F(SipStackTest, HandsARequestUpWithItsSourceAndAnswersThroughItsTransaction)
{
    RawUdp peer;
    const std::string peerPort = std::to_string(peer.address().hport());
    // A sent-by that is not the source: received and rport tell where it came from.
    ASSERT_TRUE(peer.sendTo(stackAddress(), requestText("OPTIONS", "sip:bob@127.0.0.1",
                                                        "SIP/2.0/UDP 127.0.0.3:5999;rport;branch=z9hG4bK-in1")));

    std::unique_ptr<SipMessage> request = user.nextSip();
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->method(), sipstack::OPTIONS);
    EXPECT_EQ(request->topVia().param("received"), "127.0.0.1");
    EXPECT_EQ(request->topVia().param("rport"), peerPort);
    EXPECT_FALSE(request->isAbsorbedAck());

    stack->send(*sipstack::Helper::makeResponse(*request, 200));
    std::unique_ptr<SipMessage> answer = receiveSip(peer);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->statusCode(), 200);

    // A retransmission is absorbed and answered again from the transaction.
    ASSERT_TRUE(peer.sendTo(stackAddress(), requestText("OPTIONS", "sip:bob@127.0.0.1",
                                                        "SIP/2.0/UDP 127.0.0.3:5999;rport;branch=z9hG4bK-in1")));
    answer = receiveSip(peer);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->statusCode(), 200);
    // The second 200 came without the user being asked, and the queue stays empty: the repeated
    // branch led to the transaction already there.
    EXPECT_EQ(user.next(200), nullptr);
}

// Past its bound the user's queue grows no more: the stack answers new requests 503 itself and
// drops responses that belong to nothing, counting both; a retransmission of a request already
// queued is absorbed by its transaction as ever.
TEST_F(SipStackTest, AFullUserQueueShedsNewRequestsAndStrayResponses)
{
    // With 20 requests and room for 5, the stack has to answer 15 itself with 503.
    constexpr int bound = 5;
    constexpr int sent = 20;
    user.setQueueBound(bound);
    RawUdp peer;
    // Each request has its own branch and so its own transaction. Without rport the answers would
    // go to port 5999, where this peer does not listen.
    const auto via = [](int i) { return "SIP/2.0/UDP 127.0.0.1:5999;rport;branch=z9hG4bK-shed" + std::to_string(i); };
    for (int i = 0; i < sent; ++i) {
        ASSERT_TRUE(peer.sendTo(stackAddress(), requestText("OPTIONS", "sip:bob@127.0.0.1", via(i), "shed-" + std::to_string(i))));
    }
    int unavailable = 0;
    while (unavailable < sent - bound) {
        std::unique_ptr<SipMessage> answer = receiveSip(peer);
        ASSERT_NE(answer, nullptr) << "after " << unavailable << " answers";
        EXPECT_EQ(answer->statusCode(), 503) << answer->callId();
        ++unavailable;
    }
    // The pass hands its messages over at its end, after its 503s went out.
    for (int i = 0; i < 150 && user.queueSize() < bound; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(user.queueSize(), static_cast<std::size_t>(bound));

    // Repeats the first request, which is still waiting in the queue. It must neither be queued
    // again nor be counted as shed.
    ASSERT_TRUE(peer.sendTo(stackAddress(), requestText("OPTIONS", "sip:bob@127.0.0.1", via(0), "shed-0")));
    ASSERT_TRUE(peer.sendTo(stackAddress(),
                            testsupport::crlf("SIP/2.0 200 OK\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port) +
                                              ";branch=z9hG4bK-nothing\nTo: <sip:bob@127.0.0.1>;tag=b\n"
                                              "From: <sip:alice@127.0.0.1>;tag=a\nCall-ID: stray\nCSeq: 1 OPTIONS\n"
                                              "Content-Length: 0\n\n")));
    // The 15 requests refused plus the one stray response make 16, which is sent - bound + 1. The
    // retransmission adds nothing.
    for (int i = 0; i < 150 && stack->shedCount() < sent - bound + 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(stack->shedCount(), static_cast<std::uint64_t>(sent - bound + 1));
    // Neither datagram gets a reply: the queued request has no answer yet, and a response is never
    // answered.
    EXPECT_EQ(receiveSip(peer, 100), nullptr);
    for (int i = 0; i < bound; ++i) {
        std::unique_ptr<SipMessage> queued = user.nextSip(100);
        ASSERT_NE(queued, nullptr);
        // Shedding hits the newcomers, so what is left is the first five in their order, shed-0 to
        // shed-4.
        EXPECT_EQ(queued->callId(), "shed-" + std::to_string(i));
    }
    EXPECT_EQ(user.next(100), nullptr);
}

// While the queue is full, what the stack already answered still gets its own answer: a
// retransmission of an answered request hears the kept 200, not a 503 of the shedding; an ACK
// that belongs to nothing is dropped, never answered.
TEST_F(SipStackTest, AFullUserQueueStillAnswersFromAnsweredTransactionsAndDropsStrayAcks)
{
    RawUdp peer;
    const std::string via = "SIP/2.0/UDP 127.0.0.1:5999;rport;branch=z9hG4bK-kept";
    const std::string options = requestText("OPTIONS", "sip:bob@127.0.0.1", via, "kept");
    ASSERT_TRUE(peer.sendTo(stackAddress(), options));
    std::unique_ptr<SipMessage> request = user.nextSip();
    ASSERT_NE(request, nullptr);
    stack->send(*sipstack::Helper::makeResponse(*request, 200));
    std::unique_ptr<SipMessage> answer = receiveSip(peer);
    ASSERT_NE(answer, nullptr);
    ASSERT_EQ(answer->statusCode(), 200);

    // The bound is set only after the first request has been taken out and answered, so the single
    // place is free for the filling request.
    user.setQueueBound(1);
    ASSERT_TRUE(peer.sendTo(stackAddress(), requestText("OPTIONS", "sip:bob@127.0.0.1",
                                                        "SIP/2.0/UDP 127.0.0.1:5999;rport;branch=z9hG4bK-fill", "fill")));
    for (int i = 0; i < 150 && user.queueSize() < 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(user.queueSize(), 1u);

    ASSERT_TRUE(peer.sendTo(stackAddress(), options));
    std::unique_ptr<SipMessage> again = receiveSip(peer);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->statusCode(), 200);
    // A newly made refusal would carry another status, and the same To tag ties this answer to the
    // one the user sent. The shed count still at 0 shows that the full queue played no part.
    EXPECT_EQ(again->to().param("tag"), answer->to().param("tag"));
    EXPECT_EQ(stack->shedCount(), 0u);

    // No transaction has this branch. The ACK counts as shed, but unlike an OPTIONS it must not
    // bring a 503, as SIP has no answer to an ACK.
    ASSERT_TRUE(peer.sendTo(stackAddress(), requestText("ACK", "sip:bob@127.0.0.1",
                                                        "SIP/2.0/UDP 127.0.0.1:5999;rport;branch=z9hG4bK-stray", "stray")));
    for (int i = 0; i < 150 && stack->shedCount() < 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(stack->shedCount(), 1u);
    EXPECT_EQ(receiveSip(peer, 300), nullptr);
    EXPECT_EQ(user.queueSize(), 1u);
}

// A response sent without state goes out by its Via and takes the open transaction of its
// request along, keeping nothing: the stack holds no transaction, and a retransmission of the
// request comes up again as new.
TEST_F(SipStackTest, SendsAResponseWithoutStateEndingItsRequestsTransaction)
{
    RawUdp peer;
    const std::string options = requestText("OPTIONS", "sip:bob@127.0.0.1",
                                            "SIP/2.0/UDP 127.0.0.1:5999;rport;branch=z9hG4bK-refused", "refused");
    ASSERT_TRUE(peer.sendTo(stackAddress(), options));
    std::unique_ptr<SipMessage> request = user.nextSip();
    ASSERT_NE(request, nullptr);
    stack->sendStateless(sipstack::Helper::makeResponse(*request, 503));
    std::unique_ptr<SipMessage> answer = receiveSip(peer);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->statusCode(), 503);
    const std::string dump = dumpWhenAnswered();
    // The dump is answered by the stack's own state after the 503 went out, so a transaction still
    // open for the request would be counted here.
    EXPECT_NE(dump.find("Transactions: 0"), std::string::npos) << dump;

    ASSERT_TRUE(peer.sendTo(stackAddress(), options));
    std::unique_ptr<SipMessage> retransmitted = user.nextSip();
    ASSERT_NE(retransmitted, nullptr);
    EXPECT_EQ(retransmitted->callId(), "refused");
    // Nothing is repeated to the peer: without a kept answer, the second request waits for its
    // user like a first one.
    EXPECT_EQ(receiveSip(peer, 300), nullptr);
}

TEST_F(SipStackTest, AnswersARequestOverTcpOnTheConnectionItCameIn)
{
    const int phone = looptest::rawConnect(stackAddress());
    ASSERT_GE(phone, 0);
    const std::string text =
        requestText("OPTIONS", "sip:bob@127.0.0.1", "SIP/2.0/TCP 127.0.0.3:5999;branch=z9hG4bK-tcpin");
    ASSERT_EQ(::send(phone, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));

    std::unique_ptr<SipMessage> request = user.nextSip();
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->topVia().param("received"), "127.0.0.1");
    // received is added because the source differs from the sent-by host, but rport is filled in
    // only where the sender asked for it.
    EXPECT_FALSE(request->topVia().hasParam("rport"));
    // The Via names 127.0.0.3:5999; the answer goes back on the connection all the same.
    stack->send(*sipstack::Helper::makeResponse(*request, 200));
    // The answer has no body, so the empty line after its headers is the end of all the bytes to
    // expect.
    std::unique_ptr<SipMessage> answer = SipMessage::make(readUntil(phone, "\r\n\r\n"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->statusCode(), 200);
    close(phone);
}

TEST_F(SipStackTest, HandsTheUserAShutdownMessageLast)
{
    // TearDown calls shutdown again on this stack, so a second call must do no harm.
    stack->shutdown();
    std::unique_ptr<Message> last = user.next();
    ASSERT_NE(last, nullptr);
    EXPECT_NE(dynamic_cast<sipstack::ShutdownMessage*>(last.get()), nullptr) << last->brief();

    RawUdp peer;
    ASSERT_TRUE(peer.sendTo(
        stackAddress(), requestText("OPTIONS", "sip:bob@127.0.0.1", "SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bK-late")));
    // After the shutdown message the user may stop reading its queue, so a request that comes late
    // must not be put behind it.
    EXPECT_EQ(user.next(300), nullptr);
}

// A UDP socket on a loopback address and port of the test's choice; invalid when taken.
class UdpOn {
public:
    UdpOn(const char* host, unsigned short port) : fd_(socket(AF_INET, SOCK_DGRAM, 0))
    {
        InetAddr address(port, host);
        // On failure the descriptor is closed and set to -1, which makes valid() false and keeps
        // the destructor from closing it a second time.
        if (bind(fd_, address.saddr(), InetAddr::s_addr_size()) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~UdpOn()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    // Not copyable, because two objects with one descriptor would both close it.
    UdpOn(const UdpOn&) = delete;
    UdpOn& operator=(const UdpOn&) = delete;
    bool valid() const { return fd_ >= 0; }
    std::unique_ptr<SipMessage> receive(int ms = 2000)
    {
        if (!looptest::readable(fd_, ms)) {
            return nullptr;
        }
        // Larger than the biggest UDP datagram, so recv cannot cut a message short.
        char buffer[70000];
        const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
        return got > 0 ? SipMessage::make(std::string(buffer, static_cast<std::size_t>(got))) : nullptr;
    }

private:
    int fd_;
};

TEST_F(SipStackTest, SendsAResponseWithoutTransactionByItsTopVia)
{
    RawUdp peer;
    const std::string p = std::to_string(peer.address().hport());
    struct Case {
        std::string via;
        const char* host;
        unsigned short port;
    };
    const std::vector<Case> cases = {
        {"SIP/2.0/UDP 127.0.0.3:9;received=127.0.0.1;rport=" + p, "127.0.0.1", peer.address().hport()},
        {"SIP/2.0/UDP 127.0.0.1:9;rport=" + p, "127.0.0.1", peer.address().hport()},
        {"SIP/2.0/UDP 127.0.0.1:" + p, "127.0.0.1", peer.address().hport()},
        {"SIP/2.0/UDP 127.0.0.2", "127.0.0.2", 5060},
        {"SIP/2.0/UDP 127.0.0.3;received=127.0.0.2", "127.0.0.2", 5060},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.via);
        // Bound anew in each round and before the response is sent, since a datagram to a port
        // nobody holds is lost. Only the rounds that expect 5060 insist on having it.
        UdpOn defaultPort("127.0.0.2", 5060);
        if (c.port == 5060) {
            ASSERT_TRUE(defaultPort.valid()) << "127.0.0.2:5060 is taken";
        }
        // The request is parsed here and never passes through the stack, so there is no
        // transaction and its Via alone can direct the response.
        std::unique_ptr<SipMessage> request =
            parsed(requestText("OPTIONS", "sip:bob@127.0.0.1", c.via + ";branch=z9hG4bK-none"));
        stack->send(*sipstack::Helper::makeResponse(*request, 404));
        std::unique_ptr<SipMessage> answer = c.port == 5060 ? defaultPort.receive() : receiveSip(peer);
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer->statusCode(), 404);
    }
}

TEST_F(SipStackTest, SendsARequestToTheRouteOrRequestUriAndPassesUpTheAnswers)
{
    RawUdp routePeer;
    RawUdp uriPeer;
    const std::string uri = "sip:bob@127.0.0.1:" + std::to_string(uriPeer.address().hport());
    // Left without the closing bracket, so that the cases can end it with ;lr> or with > alone.
    const std::string route = "<sip:127.0.0.1:" + std::to_string(routePeer.address().hport());
    struct Case {
        std::string extra;
        RawUdp* reached;
    };
    // Without a Route the request URI decides. A Route with lr takes the request to its own
    // address; without lr it is passed over and the request URI decides again.
    const std::vector<Case> cases = {
        {"", &uriPeer},
        {"Route: " + route + ";lr>\n", &routePeer},
        {"Route: " + route + ">\n", &uriPeer},
    };
    int branch = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        // A new branch in each round, from which the Call-ID is built too, keeps a late message of
        // one round from being taken for one of the next.
        const std::string id = "route" + std::to_string(++branch);
        sendThroughStack("OPTIONS", uri, id, testsupport::crlf(c.extra));
        std::unique_ptr<SipMessage> sent = receiveSip(*c.reached);
        ASSERT_NE(sent, nullptr);
        EXPECT_EQ(sent->callId(), "call-" + id);
        c.reached->sendTo(stackAddress(), sipstack::Helper::makeResponse(*sent, 200)->encode());
        std::unique_ptr<SipMessage> answer = user.nextSip();
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer->statusCode(), 200);
        EXPECT_EQ(answer->callId(), "call-" + id);
    }

    // sendTo: the URI given wins over both.
    stack->sendTo(*parsed(requestText("OPTIONS", uri, stackVia(port, "given"), "call-given",
                                      testsupport::crlf("Route: " + route + ";lr>\n"))),
                  sipstack::Uri("sip:127.0.0.1:" + std::to_string(uriPeer.address().hport())));
    // With its ;lr the Route alone would have led to routePeer, as in the second case above, so
    // arriving here shows that the URI handed to sendTo came first.
    std::unique_ptr<SipMessage> sent = receiveSip(uriPeer);
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->callId(), "call-given");
}

TEST_F(SipStackTest, SendsOverTcpWhenTheUriSaysSoWithTheViaTransportToMatch)
{
    RawTcpListener peer;
    // The Via is written with the helper's default, UDP, while the URI asks for TCP. The two
    // disagree on purpose, for the check of the transport below.
    sendThroughStack("OPTIONS", "sip:bob@127.0.0.1:" + std::to_string(peer.address().hport()) + ";transport=tcp",
                     "tcp1");
    const int connection = peer.accept();
    ASSERT_GE(connection, 0);
    const std::string bytes = readUntil(connection, "\r\n\r\n");
    std::unique_ptr<SipMessage> sent = SipMessage::make(bytes);
    ASSERT_NE(sent, nullptr) << bytes;
    // The proxy wrote UDP; oSIP must not retransmit over TCP, and the peer answers over TCP.
    EXPECT_EQ(sent->topVia().transport(), "TCP");
    // The stack opened this connection itself, so it is known by the address and port the peer
    // listens on.
    EXPECT_TRUE(stack->hasConnection("127.0.0.1", peer.address().hport()));

    const std::string answer = sipstack::Helper::makeResponse(*sent, 200)->encode();
    ASSERT_EQ(::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL), static_cast<ssize_t>(answer.size()));
    std::unique_ptr<SipMessage> passed = user.nextSip();
    ASSERT_NE(passed, nullptr);
    EXPECT_EQ(passed->statusCode(), 200);
    close(connection);
}

TEST_F(SipStackTest, AnswersARequestWhoseTcpConnectionIsRefusedWith503)
{
    int closedPort = 0;
    // The socket is bound only to learn a free port and is closed at once, so a connection to that
    // port finds no listener.
    close(testsupport::bindLoopback(SOCK_STREAM, closedPort));
    sendThroughStack("INVITE", "sip:bob@127.0.0.1:" + std::to_string(closedPort) + ";transport=tcp", "refused", "",
                     "TCP");
    std::unique_ptr<SipMessage> answer = user.nextSip();
    ASSERT_NE(answer, nullptr);
    // No peer exists that could have sent this 503. The stack makes it and hands it up like a
    // received response, so its user needs no second path for failures; the empty queue below
    // shows that it comes once.
    EXPECT_EQ(answer->statusCode(), 503);
    EXPECT_EQ(answer->callId(), "call-refused");
    EXPECT_EQ(user.next(200), nullptr);
}

TEST_F(SipStackTest, SendsKeepAlivesOverUdpAndOverTcpOnlyOnAConnectionThere)
{
    RawUdp udpPeer;
    stack->sendTo(sipstack::KeepAliveMessage(), "127.0.0.1", udpPeer.address().hport(), TransportType::UDP);
    std::string datagram;
    ASSERT_TRUE(udpPeer.receive(datagram));
    EXPECT_EQ(datagram, "\r\n\r\n");

    RawTcpListener tcpPeer;
    stack->sendTo(sipstack::KeepAliveMessage(), "127.0.0.1", tcpPeer.address().hport(), TransportType::TCP);
    // A keep-alive is there to hold an existing connection open. With none there it is dropped,
    // and the listener sees nobody connect.
    EXPECT_EQ(tcpPeer.accept(300), -1);
    EXPECT_FALSE(stack->hasConnection("127.0.0.1", tcpPeer.address().hport()));

    // Once a request has opened one, the keep-alive follows it there.
    sendThroughStack("OPTIONS", "sip:bob@127.0.0.1:" + std::to_string(tcpPeer.address().hport()) + ";transport=tcp",
                     "ka");
    const int connection = tcpPeer.accept();
    ASSERT_GE(connection, 0);
    // Reads the whole request off the connection first, so that the comparison below sees the four
    // bytes of the keep-alive and nothing else.
    ASSERT_NE(readUntil(connection, "\r\n\r\n").find("OPTIONS"), std::string::npos);
    stack->sendTo(sipstack::KeepAliveMessage(), "127.0.0.1", tcpPeer.address().hport(), TransportType::TCP);
    EXPECT_EQ(readUntil(connection, "\r\n\r\n"), "\r\n\r\n");
    close(connection);
}

TEST_F(SipStackTest, HandsUpTheAckOfAFailureMarkedAsAbsorbed)
{
    RawUdp peer;
    // The ACK further down uses this same Via. To a failure the ACK repeats the branch of the
    // INVITE, and that is what leads it to the INVITE's transaction.
    const std::string via = "SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.address().hport()) + ";branch=z9hG4bK-ack1";
    ASSERT_TRUE(peer.sendTo(stackAddress(), requestText("INVITE", "sip:bob@127.0.0.1", via)));
    std::unique_ptr<SipMessage> invite = user.nextSip();
    ASSERT_NE(invite, nullptr);
    std::unique_ptr<SipMessage> busy = sipstack::Helper::makeResponse(*invite, 486);
    sipstack::NameAddr to = busy->to();
    to.setParam("tag", "b1");
    busy->setTo(to);
    stack->send(*busy);
    std::unique_ptr<SipMessage> answer = receiveSip(peer);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->statusCode(), 486);

    std::string ack = requestText("ACK", "sip:bob@127.0.0.1", via);
    // The ACK must carry the To tag that the 486 introduced. The 23 characters replaced are the
    // whole To line as requestText writes it.
    ack = ack.replace(ack.find("To: <sip:bob@127.0.0.1>"), 23, "To: <sip:bob@127.0.0.1>;tag=b1");
    ASSERT_TRUE(peer.sendTo(stackAddress(), ack));
    std::unique_ptr<SipMessage> passed = user.nextSip();
    ASSERT_NE(passed, nullptr);
    EXPECT_EQ(passed->method(), sipstack::ACK);
    // The transaction has already dealt with this ACK. The mark lets the user tell it from the ACK
    // of a 2xx, which belongs to no such transaction and still has to be passed on.
    EXPECT_TRUE(passed->isAbsorbedAck());
}

TEST_F(SipStackTest, DumpsTransportsConnectionsAndTransactions)
{
    RawUdp silent;
    sendThroughStack("INVITE", "sip:bob@127.0.0.1:" + std::to_string(silent.address().hport()), "dump1");
    std::string datagram;
    // Once the INVITE has arrived, its transaction surely exists. The peer never answers, so it is
    // still open when the dump is made.
    ASSERT_TRUE(silent.receive(datagram));
    const std::string where = "127.0.0.1:" + std::to_string(port);
    const std::string dump = dumpWhenAnswered();
    EXPECT_NE(dump.find("Transports: UDP " + where + " TCP " + where), std::string::npos) << dump;
    EXPECT_NE(dump.find("Connections: 0"), std::string::npos) << dump;
    EXPECT_NE(dump.find("Transactions: 1\r\n  client SipReq: INVITE"), std::string::npos) << dump;
    EXPECT_NE(dump.find("tid=z9hG4bKdump1"), std::string::npos) << dump;
}

TEST_F(SipStackTest, RefusesAPortInUseWithTheSystemsText)
{
    RawUdp taken;
    // A second stack without a thread: binding happens within the call to addTransport, so the
    // exception comes straight to the caller.
    sipstack::SipStack other;
    try {
        other.addTransport(TransportType::UDP, taken.address().hport(), "127.0.0.1");
        FAIL() << "bound a port in use";
    } catch (const sipstack::Transport::Exception& e) {
        EXPECT_NE(e.getMessage().find("Address already in use"), std::string::npos) << e.getMessage();
    }
}

TEST_F(SipStackTest, LetsTheUdpHalfOfAPairGoWhenTcpCannotBindItsPort)
{
    sipstack::SipStack other;
    RawTcpListener takenForTcp;
    // UDP and TCP have separate port spaces, so this number can be free for UDP while a TCP
    // listener holds it. Should another program hold the UDP port, the test is skipped, since it
    // could show nothing.
    const unsigned short wanted = takenForTcp.address().hport();
    try {
        other.addTransport(TransportType::UDP, wanted, "127.0.0.1");
    } catch (const sipstack::Transport::Exception& e) {
        GTEST_SKIP() << "UDP port taken: " << e.getMessage();
    }
    EXPECT_THROW(other.addTransport(TransportType::TCP, wanted, "127.0.0.1"), sipstack::Transport::Exception);
    // The UDP transport had been added with success and is gone again after TCP failed, so a
    // caller can try the pair anew on another port. The dump is answered although no thread turns
    // this stack.
    EXPECT_EQ(other.dump(), "Transports:\r\nConnections: 0\r\nTransactions: 0");
    // The dump shows only the stack's own list. Binding the port here proves that the socket was
    // closed too.
    UdpOn free("127.0.0.1", wanted);
    EXPECT_TRUE(free.valid());
}

// The proxy sends a 2xx again after the INVITE's server transaction has ended: over TCP it goes on
// the phone's own connection, which a phone behind a NAT or without a listening port needs.
TEST_F(SipStackTest, AnswersWithoutTransactionOverTcpOnTheRequestsConnectionWhileItIsOpen)
{
    // Listens at the address that some of the phones name in their Via. Whether anyone connects
    // here tells if the stack used the phone's connection or opened a new one.
    RawTcpListener sentBy;
    struct Case {
        std::string via;
        bool closeFirst;
    };
    const std::vector<Case> cases = {
        // The sent-by listens nowhere: only the connection reaches the phone.
        {"SIP/2.0/TCP 127.0.0.3:5999", false},
        {"SIP/2.0/TCP 127.0.0.1:" + std::to_string(sentBy.address().hport()), false},
        // Once the phone's connection has gone, a new one goes to the received host and the
        // sent-by port, not to the rport of the connection gone.
        {"SIP/2.0/TCP 127.0.0.1:" + std::to_string(sentBy.address().hport()) + ";rport", true},
    };
    int branch = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.via);
        const int phone = looptest::rawConnect(stackAddress());
        ASSERT_GE(phone, 0);
        // The stack knows an incoming connection by the phone's own end, and this port is needed
        // later to see when it has gone.
        const unsigned short phonePort = looptest::localAddressOf(phone).hport();
        const std::string text =
            requestText("INVITE", "sip:bob@127.0.0.1", c.via + ";branch=z9hG4bK-gone" + std::to_string(++branch));
        ASSERT_EQ(::send(phone, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
        std::unique_ptr<SipMessage> invite = user.nextSip();
        ASSERT_NE(invite, nullptr);
        const std::unique_ptr<SipMessage> ok = finalAnswer(*invite, 200);
        stack->send(*ok); // ends the server transaction
        // Searches anywhere in the bytes, because a 100 Trying from the stack may come before the
        // 200.
        ASSERT_NE(readUntilSeen(phone, "SIP/2.0 200", 1).find("SIP/2.0 200"), std::string::npos);
        // The second send is of interest only once the transaction has gone; before that it would
        // be answered by the path the test wants to leave out.
        for (int i = 0; i < 100 && dumpWhenAnswered().find("Transactions: 0") == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_NE(dumpWhenAnswered().find("Transactions: 0"), std::string::npos);

        if (c.closeFirst) {
            close(phone);
            // The stack notices the close on its own thread. Sending earlier could still pick the
            // dying connection.
            for (int i = 0; i < 100 && stack->hasConnection("127.0.0.1", phonePort); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            stack->send(*ok);
            const int opened = sentBy.accept();
            ASSERT_GE(opened, 0);
            EXPECT_NE(readUntilSeen(opened, "SIP/2.0 200", 1).find("SIP/2.0 200"), std::string::npos);
            close(opened);
            continue;
        }
        stack->send(*ok);
        // Starts with an empty string after the first 200 was read, so the one found now is the
        // second.
        const std::string bytes = readUntilSeen(phone, "SIP/2.0 200", 1);
        EXPECT_NE(bytes.find("SIP/2.0 200"), std::string::npos) << bytes;
        // Had the stack followed the sent-by, the listener would have had a connection to accept.
        EXPECT_EQ(sentBy.accept(100), -1);
        close(phone);
    }
}

class SipStackIdleTest : public SipStackFixture {
protected:
    static constexpr int idleMs = 300;
    // Set in the constructor because SetUp, which runs after it, builds the stack with these
    // limits; a change in the test body would come too late.
    SipStackIdleTest() { tcpLimits.idleTimeout = std::chrono::milliseconds(idleMs); }

    // Waits until a connection that never carried anything is closed for idleness: every
    // connection idle since before it was looked at by the sweep meanwhile.
    bool sweptSinceNow()
    {
        // Needed because an open connection proves little as long as no sweep has passed. The
        // bystander starts its idle time last, so when it is closed, those idle for longer were
        // due as well and were spared for a reason. The wait is at most ten times 300 ms.
        const int bystander = looptest::rawConnect(stackAddress());
        const bool swept = bystander >= 0 && closedWithin(bystander, 10 * idleMs);
        close(bystander);
        return swept;
    }
};

// A TCP client of the stack on a port known before it connects.
class BoundClient {
public:
    // Binding before connecting fixes the port early, so that a test can hold the connection
    // before it exists. The system picks the port, and it is read back from the socket.
    BoundClient() : fd_(socket(AF_INET, SOCK_STREAM, 0))
    {
        const InetAddr any = loopback();
        bind(fd_, any.saddr(), InetAddr::s_addr_size());
        port_ = looptest::localAddressOf(fd_).hport();
    }
    ~BoundClient() { close(fd_); }
    BoundClient(const BoundClient&) = delete;
    BoundClient& operator=(const BoundClient&) = delete;
    unsigned short port() const { return port_; }
    int fd() const { return fd_; }
    bool connect(const InetAddr& to)
    {
        const bool connected = ::connect(fd_, to.saddr(), InetAddr::s_addr_size()) == 0;
        // Only after the connect, which is meant to wait for its result. From then on, reads must
        // return at once when nothing is there.
        looptest::setNonBlocking(fd_);
        return connected;
    }

private:
    int fd_;
    unsigned short port_ = 0;
};

// Holds are counted by address and port. Two are taken, so one release must change nothing and the
// second must let the idle time work again. Had the localhost call been counted as a third, the
// connection would outlive both releases and the last check would fail.
TEST_F(SipStackIdleTest, KeepsAHeldConnectionUntilItsLastHoldIsReleased)
{
    BoundClient phone;
    stack->holdConnection("127.0.0.1", phone.port()); // before the connection exists
    stack->holdConnection("127.0.0.1", phone.port());
    stack->holdConnection("localhost", phone.port()); // no dotted address: ignored
    ASSERT_TRUE(phone.connect(stackAddress()));

    ASSERT_TRUE(sweptSinceNow());
    EXPECT_FALSE(closedWithin(phone.fd(), 50));
    stack->releaseConnection("127.0.0.1", phone.port());
    ASSERT_TRUE(sweptSinceNow());
    EXPECT_FALSE(closedWithin(phone.fd(), 50));
    stack->releaseConnection("127.0.0.1", phone.port());
    EXPECT_TRUE(closedWithin(phone.fd(), 10 * idleMs));
}

TEST_F(SipStackIdleTest, KeepsTheConnectionOfAServerTransactionWhileItsUserThinks)
{
    const int phone = looptest::rawConnect(stackAddress());
    ASSERT_GE(phone, 0);
    const std::string text =
        requestText("INVITE", "sip:bob@127.0.0.1", "SIP/2.0/TCP 127.0.0.1:5999;branch=z9hG4bK-think");
    ASSERT_EQ(::send(phone, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    std::unique_ptr<SipMessage> invite = user.nextSip();
    ASSERT_NE(invite, nullptr);
    // The stack's own 100 Trying is the connection's last traffic.
    ASSERT_NE(readUntilSeen(phone, "SIP/2.0 100", 1).find("SIP/2.0 100"), std::string::npos);

    ASSERT_TRUE(sweptSinceNow());
    EXPECT_FALSE(closedWithin(phone, 50));
    // The final answer ends the transaction and with it the protection, so the connection is now
    // closed like any other idle one.
    stack->send(*finalAnswer(*invite, 200));
    EXPECT_TRUE(closedWithin(phone, 10 * idleMs));
    close(phone);
}

TEST_F(SipStackIdleTest, KeepsTheConnectionOfAClientTransactionWhileThePeerThinks)
{
    RawTcpListener peer;
    sendThroughStack("INVITE", "sip:bob@127.0.0.1:" + std::to_string(peer.address().hport()) + ";transport=tcp",
                     "peerthinks", "", "TCP");
    const int connection = peer.accept();
    ASSERT_GE(connection, 0);
    std::unique_ptr<SipMessage> invite = SipMessage::make(readUntil(connection, "\r\n\r\n"));
    ASSERT_NE(invite, nullptr);

    // The INVITE was the last traffic and the peer stays silent on purpose: an answer may take
    // longer than the idle time, and it has to find its connection still open.
    ASSERT_TRUE(sweptSinceNow());
    EXPECT_FALSE(closedWithin(connection, 50));
    const std::string answer = finalAnswer(*invite, 200)->encode();
    ASSERT_EQ(::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL), static_cast<ssize_t>(answer.size()));
    std::unique_ptr<SipMessage> passed = user.nextSip();
    ASSERT_NE(passed, nullptr);
    EXPECT_EQ(passed->statusCode(), 200);
    // With the 200 handed up, the client transaction no longer needs the connection, and the idle
    // time applies again.
    EXPECT_TRUE(closedWithin(connection, 10 * idleMs));
    close(connection);
}

// The status page's thread waits a little for a stack thread that is held up, then goes on.
TEST_F(SipStackTest, DumpAnswersBusyWithinItsShortWaitWhenTheStackThreadIsHeldUp)
{
    std::promise<void> entered;
    std::promise<void> letGo;
    std::shared_future<void> released = letGo.get_future().share();
    std::atomic<bool> first{true};
    user.setArrivalNotice([&entered, &first, released] {
        // The notice runs on the stack's thread, so waiting in it holds the whole stack up. Only
        // the first call may do so, as a promise can be set just once and a second set_value would
        // throw.
        if (first.exchange(false)) {
            entered.set_value();
            // Bounded, so that a test that fails before it lets go does not block the stack's
            // thread for good.
            released.wait_for(std::chrono::seconds(10));
        }
    });
    RawUdp peer;
    ASSERT_TRUE(peer.sendTo(
        stackAddress(), requestText("OPTIONS", "sip:bob@127.0.0.1", "SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bK-held")));
    // Asking for the dump before the thread is held could get a normal answer, so the test goes on
    // only once the notice has been entered.
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(3)), std::future_status::ready);

    const auto asked = std::chrono::steady_clock::now();
    const std::string dump = stack->dump();
    // Taken before the thread is let go, so it measures only the wait inside dump(). At least 40
    // ms shows that it did wait for an answer, and less than 400 that it gave up soon.
    const long waitedMs = testsupport::msSince(asked);
    letGo.set_value();
    // The notice refers to local variables of this test and must be gone before they are.
    user.setArrivalNotice({});
    EXPECT_EQ(dump, "Stack busy");
    EXPECT_GE(waitedMs, 40);
    EXPECT_LT(waitedMs, 400); // it once waited 500 ms
    // The stack recovers once it is released, and counts the OPTIONS that no one has answered as
    // its one open transaction.
    EXPECT_NE(dumpWhenAnswered().find("Transactions: 1"), std::string::npos);
}

} // namespace
