#pragma once

// What the agent's tests share: agents on real loopback sockets, recording listeners, a clock
// that steps through retransmissions without sleeping, and raw STUN messages for scripted peers.

#include "net/InetAddr.h"
#include "net/UdpListener.h"
#include "net/UdpSocket.h"
#include "stun/StunDetector.h"
#include "stun/StunServerListener.h"
#include "stun/StunTransactionListener.h"
#include "stun/StunUtils.h"
#include "stun/stun.h"
#include "util/StunClock.h"
#include "util/TimeoutListener.h"

#include "net/LoopbackPeer.h"
#include "stun/StunBytes.h"
#include "support/ReactorLoop.h"
#include "support/TraceCapture.h"
#include "util/Reactor.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace stuntest {

// Time moves only when the test says so; due waits fire in order, each at its own moment.
class ManualStunClock : public StunClock {
public:
    ~ManualStunClock() override
    {
        for (Entry& e : waits_)
            e.wait->clock_ = nullptr;
    }

    std::unique_ptr<Wait> startWait(TimeoutListener& listener, int ms, const std::string& name) override
    {
        auto wait = std::make_unique<ManualWait>(this);
        waits_.push_back(Entry{now_ + ms, &listener, wait.get()});
        names.push_back(name);
        return wait;
    }

    void advanceTo(long ms)
    {
        for (;;) {
            auto due = waits_.end();
            for (auto e = waits_.begin(); e != waits_.end(); ++e) {
                if (e->due <= ms && (due == waits_.end() || e->due < due->due))
                    due = e;
            }
            if (due == waits_.end())
                break;
            const Entry fired = *due;
            waits_.erase(due);
            fired.wait->clock_ = nullptr;
            now_ = fired.due;
            fired.listener->onTimeout(nullptr); // may destroy the wait
        }
        now_ = ms;
    }

    long now() const { return now_; }
    size_t armed() const { return waits_.size(); }

    std::vector<std::string> names; // of every wait started

private:
    class ManualWait : public Wait {
    public:
        explicit ManualWait(ManualStunClock* clock) : clock_(clock) {}
        ~ManualWait() override
        {
            if (clock_ != nullptr)
                clock_->forget(this);
        }
        ManualStunClock* clock_;
    };
    struct Entry {
        long due;
        TimeoutListener* listener;
        ManualWait* wait;
    };

    void forget(ManualWait* wait)
    {
        std::erase_if(waits_, [wait](const Entry& e) { return e.wait == wait; });
    }

    long now_ = 0;
    std::vector<Entry> waits_;
};

// The outcome of one probe; `then` runs inside the callback, after it is recorded.
class ProbeRecorder : public StunTransactionListener {
public:
    void probeFailed(StunFailureReason reason, const std::string& text) override
    {
        ++calls;
        failure = reason;
        this->text = text;
        if (then)
            then();
    }
    void probeSucceeded(const std::string& user, const InetAddr& mappedAddress) override
    {
        ++calls;
        succeeded = true;
        text = user;
        mapped = mappedAddress;
        if (then)
            then();
    }

    int calls = 0;
    bool succeeded = false;
    int failure = -1;
    std::string text;
    InetAddr mapped;
    std::function<void()> then;
};

struct Accepted {
    std::string user;
    InetAddr source;
    InetAddr local;
    unsigned int priority;
    bool useCandidate;
};

class CheckRecorder : public StunServerListener {
public:
    void bindAccepted(const std::string& user, const InetAddr& source, const InetAddr& localAddress,
                      unsigned int priority, bool useCandidate) override
    {
        checks.push_back(Accepted{user, source, localAddress, priority, useCandidate});
        if (then)
            then();
    }

    std::vector<Accepted> checks;
    std::function<void()> then;
};

// A loopback socket whose STUN datagrams go to the agent sitting on it, as a media session's.
class AgentHost : public UdpListener {
public:
    AgentHost(Reactor* reactor, const std::string& user, const std::string& password)
        : socket_(std::make_unique<UdpSocket>(this, 0, "agent", reactor))
    {
        socket_->setLocalAddr(looptest::loopback());
        EXPECT_TRUE(socket_->open(false));
        agent = std::make_unique<StunDetector>(socket_.get(), "", user, password);
    }

    void onInput(char* data, int length, const InetAddr& from) override
    {
        if (agent)
            agent->onInput(data, length, from);
    }
    void onError(std::string, QoxIcmpError) override {}
    void onClosed(std::string) override {}

    InetAddr address() const { return socket_->getLocalAddr(); }

    std::unique_ptr<UdpSocket> socket_; // declared first: the agent goes before its socket
    std::unique_ptr<StunDetector> agent;
};

inline std::string xorAddressValue(const InetAddr& address)
{
    const ourstun::StunAddress4 x = StunUtils::xorMapAddress(address);
    return addressValue(x.port, x.ip);
}

// The record on the wire with FINGERPRINT and MESSAGE-INTEGRITY keyed by `key`; none when null,
// while an empty key still gives one.
inline std::string encodeWith(ourstun::StunMessage msg, const char* key)
{
    msg.hasMessageIntegrity = key != nullptr;
    msg.integrityKey = text(key != nullptr ? key : "");
    return encode(msg, "", true);
}

inline ourstun::StunMessage parsed(const std::string& bytes)
{
    Parsed p = parse(bytes);
    EXPECT_TRUE(p.ok) << p.diagnostics;
    return *p.msg;
}

inline std::string transactionId(const std::string& message)
{
    return message.substr(4, 16);
}

// A reactor, a trace of the STUN group and a scripted peer on loopback.
class AgentTest : public ::testing::Test {
protected:
    // The next datagram the agent sent the peer, running the reactor meanwhile; "" when none came.
    std::string atPeer(InetAddr* from = nullptr, double seconds = 2.0)
    {
        std::string datagram;
        if (testsupport::runUntil(
                reactor, [this] { return looptest::readable(peer.fd(), 0); }, seconds))
            peer.receive(datagram, 0, from);
        return datagram;
    }

    bool nothingAtPeer(double seconds = 0.1) { return atPeer(nullptr, seconds).empty(); }

    void drainPeer()
    {
        std::string datagram;
        while (peer.receive(datagram, 0)) {
        }
    }

    void runUntil(const std::function<bool()>& done) { ASSERT_TRUE(testsupport::runUntil(reactor, done)); }

    Reactor reactor;
    testsupport::TraceCapture trace{"STUN", "DEBUG"};
    looptest::RawUdp peer;
};

} // namespace stuntest
