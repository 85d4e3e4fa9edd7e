/*
 * Exercises a heap-allocated, reference-counted parameter record: its defaults, its proxy test and
 * copying. A record starts with one reference from new, and derefParam sets the pointer passed to
 * it to null when it releases the last one.
 */
#include "tunnel/base/TunnelParam.h"

#include <gtest/gtest.h>

TEST(TunnelParam, DefaultRecordPrintsEmptyHostsAndZeroPorts)
{
    TunnelParam* param = new TunnelParam();
    EXPECT_EQ(param->toString(), "ZRV at :0 HTTP-PRX at :0, max tcp-wait is 2");
    EXPECT_TRUE(param->isControlTunnel());
    EXPECT_EQ(param->sendBufferSize, 32768);
    EXPECT_EQ(param->tunnelConnectStatusCode, 20);
    derefParam(param);
    EXPECT_EQ(param, nullptr);
}

TEST(TunnelParam, ProxiedNeedsBothHostAndPort)
{
    struct Case {
        std::string host;
        int port;
        bool proxied;
    };
    // Either half alone means a direct connection: "proxy" with port 0 and an empty host with port
    // 8080 both answer false.
    for (const Case& c : {Case{"proxy", 0, false}, Case{"", 8080, false}, Case{"p", 1, true}}) {
        TunnelParam* param = new TunnelParam();
        param->httpProxyAddress = c.host;
        param->httpProxyPort = c.port;
        EXPECT_EQ(param->isProxiedConnection(), c.proxied) << c.host << ":" << c.port;
        derefParam(param);
    }
}

TEST(TunnelParam, CopyHasItsOwnCountAndTheOriginalKeepsItsOwn)
{
    TunnelParam* original = new TunnelParam();
    original->serverAddress = "zrv.example";
    refParam(original);
    refParam(original);

    // Copied while the original counts three, yet one release destroys the copy: the count is not
    // taken over.
    TunnelParam* copy = new TunnelParam(original);
    EXPECT_EQ(copy->serverAddress, "zrv.example");
    derefParam(copy);
    EXPECT_EQ(copy, nullptr);

    // Three references: two releases leave the caller's pointer set, the third destroys.
    TunnelParam* alias = original;
    derefParam(alias);
    EXPECT_EQ(alias, original);
    derefParam(alias);
    EXPECT_EQ(alias, original);
    derefParam(original);
    EXPECT_EQ(original, nullptr);
}
