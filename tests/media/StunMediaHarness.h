#pragma once

// What the tests of the STUN-style sessions share: a reactor, the engine's port source, a clock
// the test steps, settings pointing at a STUN server of the test's own, and sessions that are
// ended the way the owner ends them.

#include "media/LoopbackPeer.h"
#include "media/MediaFakes.h"
#include "media/StunMediaSettings.h"
#include "media/StunnedRtpSession.h"
#include "net/InetAddr.h"
#include "sdk/core/UdpPortManager.h"
#include "stun/StunDetectorHarness.h"
#include "support/PortBlock.h"
#include "support/ReactorLoop.h"
#include "util/Reactor.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace mediatest {

// The softphone: one plain socket each for RTP and RTCP.
class StunSoftphone {
public:
    int rtpPort() const { return rtp.port(); }
    int rtcpPort() const { return rtcp.port(); }

    LoopbackPeer rtp;
    LoopbackPeer rtcp;
};

// A session closed by its owner is deleted on a later pass; one never closed is deleted here.
struct SessionCloser {
    void operator()(StunnedRtpSession* session) const { delete session; }
};
template <typename Session>
using SessionPtr = std::unique_ptr<Session, SessionCloser>;

// A session whose deletion the test sees: one that failed deletes itself.
template <typename Session>
class Watched : public Session {
public:
    template <typename... Args>
    explicit Watched(int& deletions, Args&&... args) : Session(std::forward<Args>(args)...),
                                                       deletions_(deletions)
    {
    }
    ~Watched() override { ++deletions_; }

private:
    int& deletions_;
};

class StunMediaHarness {
public:
    StunMediaHarness()
    {
        settings.ports = &ports;
        settings.clock = &clock;
    }

    // Passes of the reactor, each moving the test's clock 10 ms, until done or the time is up.
    bool pump(const std::function<bool()>& done, double seconds = 5.0)
    {
        return testsupport::runUntil(
            reactor,
            [&] {
                clock.advanceTo(clock.now() + 10);
                return done();
            },
            seconds);
    }

    // The owner's end of a session: close, then the pass that deletes it.
    template <typename Session>
    void close(SessionPtr<Session>& session)
    {
        session.release()->close(nullptr);
        testsupport::runFor(reactor, 0.05);
    }

    // A failed session ends itself: the owner lets it go without closing it, and it is deleted
    // on a later pass. Only for sessions made as Watched.
    template <typename Session>
    [[nodiscard]] bool endsItself(SessionPtr<Session>& session)
    {
        const int before = deletions;
        (void)session.release();
        return testsupport::runUntil(reactor, [&] { return deletions > before; });
    }
    static InetAddr loopback(unsigned port) { return InetAddr(static_cast<unsigned short>(port), 0x7f000001u); }

    Reactor reactor; // first: the sockets and timers live on it
    // Ports of the test's own: a wide range would meet ports other test programs reserved.
    const testsupport::PortBlock mediaPorts{testsupport::PortBlock::MAX_SIZE};
    UdpPortManager ports{mediaPorts.first(), mediaPorts.size()};
    stuntest::ManualStunClock clock;
    StunMediaSettings settings;
    // Watched sessions deleted so far.
    int deletions = 0;
};

} // namespace mediatest
