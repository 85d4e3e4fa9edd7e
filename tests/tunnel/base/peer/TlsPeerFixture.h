#pragma once

// Header-only: the TLS peer tests of the tunnel connections share it.

#include "net/SslManager.h"
#include "util/Reactor.h"

#include "net/peer/PeerUtil.h"
#include "net/peer/TestPki.h"
#include "net/peer/TlsTestPeer.h"
#include "support/ReactorLoop.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tunneltest {

// A test certificate authority for the suite, the client side's trusted roots, a reactor, and
// TLS peers whose certificate the authority signed (names "localhost" and 127.0.0.1).
class TlsPeerFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        netpeer::ignoreSigpipe();
        pki = std::make_unique<netpeer::TestPki>();
    }
    static void TearDownTestSuite() { pki.reset(); }

    void SetUp() override { trustRoots(pki->caFile()); }
    void TearDown() override
    {
        testsupport::runFor(reactor, 0.02); // deferred releases
        SslManager::deleteSslContext();
    }

    void trustRoots(const std::string& caFile)
    {
        ASSERT_EQ(pki->error(), "");
        SslManager::deleteSslContext();
        ASSERT_EQ(SslManager::initSslContext(0, 0, nullptr, nullptr, caFile.c_str()), 1);
    }

    std::unique_ptr<netpeer::TlsTestPeer> startPeer(bool clearPhase = false, int receiveBufferSize = 0,
                                                    int maxProtocolVersion = 0)
    {
        netpeer::TlsTestPeer::Options options;
        options.clearPhase = clearPhase;
        options.receiveBufferSize = receiveBufferSize;
        options.maxProtocolVersion = maxProtocolVersion;
        auto peer = std::make_unique<netpeer::TlsTestPeer>(pki->serverCertFile(), pki->serverKeyFile(), options);
        EXPECT_EQ(peer->error(), "");
        return peer;
    }

    static inline std::unique_ptr<netpeer::TestPki> pki;
    Reactor reactor;
};

} // namespace tunneltest
