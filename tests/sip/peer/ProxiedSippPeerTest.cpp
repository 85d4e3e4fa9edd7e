// A sipp softphone talks to a sipp SIP server through the engine's proxy over UDP on loopback:
// the proxy's Via, branch, hop count and Record-Route as the server sees them, and the answers
// as the softphone sees them.

#include "sip/Md5Hex.h"
#include "sip/peer/ProxiedRoad.h"
#include "sip/peer/SippTrace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using sippeer::SippProcess;
using siptest::selectTraced;
using siptest::tracedMessages;

namespace proxiedsipp {

// What the server got was the client's request with the proxy's Via on top: its branch is the
// magic cookie and the MD5 of the client's branch and sent-by.
void expectProxiedRequest(const sipstack::SipMessage& sent, const sipstack::SipMessage& arrived, int proxyPort)
{
    const std::vector<sipstack::Via> vias = arrived.vias();
    ASSERT_EQ(vias.size(), 2u) << arrived.encode();
    EXPECT_EQ(vias[0].sentHost(), "127.0.0.1");
    EXPECT_EQ(vias[0].sentPort(), proxyPort);
    EXPECT_EQ(vias[0].branch(), "z9hG4bK-vdc-" + siptest::md5Hex(sent.topVia().branch() + "@" + sent.topViaSentBy()));
    EXPECT_EQ(vias[1].branch(), sent.topVia().branch());
}

// The Record-Route entries as one text; empty without.
std::string recordRouteOf(const sipstack::SipMessage& message)
{
    std::string text;
    for (const sipstack::NameAddr& entry : message.recordRoutes()) {
        text += (text.empty() ? "" : ", ") + entry.toString();
    }
    return text;
}

struct Row {
    const char* method;
    const char* scenario;
    const char* hopHeader;
    int maxForwards;
};

void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.method << " " << row.hopHeader;
}

class ProxiedRequestTest : public testing::TestWithParam<Row> {};

} // namespace proxiedsipp

using proxiedsipp::ProxiedRequestTest;
using proxiedsipp::ProxiedRoad;

TEST_P(ProxiedRequestTest, TheServerSeesTheProxysViaAndTheSoftphoneOneAnswer)
{
    const proxiedsipp::Row& row = GetParam();
    ProxiedRoad road(proxiedsipp::sippServer("uas-any-non-invite.xml"));
    ASSERT_TRUE(road.start()) << road.server.error();
    const int proxyPort = road.proxy->getSipPort();
    road.run(proxiedsipp::sippClient(row.scenario, {"-key", "hop_header", row.hopHeader}));
    ASSERT_TRUE(road.clientOutcome.allSucceeded()) << road.clientReport;
    ASSERT_TRUE(road.serverOutcome.allSucceeded()) << road.server.report();

    const auto atClient = tracedMessages(road.clientTrace);
    const auto atServer = tracedMessages(road.server.messages());
    const auto sent = selectTraced(atClient, false, std::string(row.method) + " ");
    const auto arrived = selectTraced(atServer, true, std::string(row.method) + " ");
    ASSERT_FALSE(sent.empty()) << road.clientTrace;
    ASSERT_FALSE(arrived.empty()) << road.server.messages();
    proxiedsipp::expectProxiedRequest(*sent[0], *arrived[0], proxyPort);
    EXPECT_EQ(arrived[0]->maxForwards(), row.maxForwards);
    EXPECT_TRUE(arrived[0]->recordRoutes().empty());

    const auto tryings = selectTraced(atClient, true, "SIP/2.0 100 ");
    const auto finals = selectTraced(atClient, true, "SIP/2.0 200 ");
    EXPECT_EQ(tryings.size(), 1u) << road.clientTrace;
    ASSERT_FALSE(finals.empty());
    EXPECT_EQ(finals[0]->vias().size(), 1u) << finals[0]->encode();
    EXPECT_EQ(finals[0]->topVia().branch(), sent[0]->topVia().branch());
}

const proxiedsipp::Row proxiedRows[] = {
    {"OPTIONS", "uac-via-proxy-options.xml", "Max-Forwards: 10", 9},
    {"MESSAGE", "uac-via-proxy-message.xml", "Subject: no hop count", 69},
};

INSTANTIATE_TEST_SUITE_P(Methods, ProxiedRequestTest, testing::ValuesIn(proxiedRows),
                         [](const testing::TestParamInfo<proxiedsipp::Row>& info) {
                             return std::string(info.param.method);
                         });

// The SUBSCRIBE gets the proxy's Record-Route; the notifier's NOTIFY comes back along it, gets
// one of its own, and reaches the subscriber's Contact; its 200 goes back to the notifier.
TEST(ProxiedSubscriptionTest, TheNotifyFollowsTheRecordedRouteBack)
{
    ProxiedRoad road(proxiedsipp::sippServer("uas-subscribe-notify.xml"));
    ASSERT_TRUE(road.start()) << road.server.error();
    const int proxyPort = road.proxy->getSipPort();
    const std::string ownRoute = "<sip:127.0.0.1:" + std::to_string(proxyPort) + ";lr>";
    road.run(proxiedsipp::sippClient("uac-subscribe-notified.xml", {}));
    ASSERT_TRUE(road.clientOutcome.allSucceeded()) << road.clientReport;
    ASSERT_TRUE(road.serverOutcome.allSucceeded()) << road.server.report();

    const auto atClient = tracedMessages(road.clientTrace);
    const auto atServer = tracedMessages(road.server.messages());
    const auto sentSubscribe = selectTraced(atClient, false, "SUBSCRIBE ");
    const auto subscribe = selectTraced(atServer, true, "SUBSCRIBE ");
    ASSERT_FALSE(sentSubscribe.empty()) << road.clientTrace;
    ASSERT_FALSE(subscribe.empty()) << road.server.messages();
    proxiedsipp::expectProxiedRequest(*sentSubscribe[0], *subscribe[0], proxyPort);
    EXPECT_EQ(subscribe[0]->maxForwards(), 69);
    EXPECT_EQ(proxiedsipp::recordRouteOf(*subscribe[0]), ownRoute);

    const auto sentNotify = selectTraced(atServer, false, "NOTIFY ");
    const auto notify = selectTraced(atClient, true, "NOTIFY ");
    ASSERT_FALSE(sentNotify.empty()) << road.server.messages();
    ASSERT_FALSE(notify.empty()) << road.clientTrace;
    proxiedsipp::expectProxiedRequest(*sentNotify[0], *notify[0], proxyPort);
    EXPECT_TRUE(notify[0]->routes().empty());
    EXPECT_EQ(notify[0]->maxForwards(), 69);
    EXPECT_EQ(proxiedsipp::recordRouteOf(*notify[0]), ownRoute);
    const auto notifyAnswers = selectTraced(atServer, true, "SIP/2.0 200 ");
    ASSERT_FALSE(notifyAnswers.empty());
    EXPECT_EQ(notifyAnswers.back()->cseqMethodName(), "NOTIFY");
    EXPECT_EQ(notifyAnswers.back()->vias().size(), 1u);
}
