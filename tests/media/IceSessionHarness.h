#pragma once

// Two ICE sessions of one call on loopback, each with its softphone and a call that writes down
// what it was told; the test plays the SDP exchange between them.

#include "media/CompoundMediaSessionImpl.h"
#include "media/CompoundMediaSessionOwner.h"
#include "media/MediaFakes.h"
#include "media/StunMediaHarness.h"

#include "media/TransportPair.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace icetest {

// The call of one side.
class RecordingIceOwner : public CompoundMediaSessionOwner, public mediatest::ReportRecorder {
public:
    std::string getCallIdentifier() override { return "call-ice"; }
    std::string getRemoteUser() override { return "bob"; }
    std::string getInitiator() override { return "alice"; }
    void mediaReserved(const std::string& name) override { record("reserved " + name); }
    void mediaFailed(MediaSession*, CallEndReason* reason) override
    {
        record("failed " + mediatest::reasonName(reason));
    }
    void mediaConnected(const std::string& name) override { record("connected " + name); }
    void mediaDisconnected(const std::string& name, CallEndReason* reason) override
    {
        record("disconnected " + name + " " + mediatest::reasonName(reason));
    }
    void mediaChanged(const std::string& name) override { record("changed " + name); }
    bool isControllingIce() override { return controlling; }

    bool heardOf(const std::string& report) const
    {
        return std::find(heard.begin(), heard.end(), report) != heard.end();
    }

    bool controlling = false;
};

// A session whose end the test sees: it deletes itself when closed or failed.
class TrackedIceSession : public CompoundMediaSessionImpl {
public:
    template <typename... Args>
    explicit TrackedIceSession(bool& gone, Args&&... args)
        : CompoundMediaSessionImpl(std::forward<Args>(args)...),
          gone_(gone)
    {
    }
    ~TrackedIceSession() override { gone_ = true; }

private:
    bool& gone_;
};

struct IceEnd {
    RecordingIceOwner owner;
    mediatest::StunSoftphone phone;
    CompoundMediaSessionImpl* session = nullptr;
    bool gone = false;

    bool live() const { return session != nullptr && !gone; }
};

// Where one side stands, for failure messages.
inline std::string progressOf(const IceEnd& end)
{
    if (!end.live())
        return "gone\n";
    std::string text = std::string(CompoundMediaSessionImpl::iceOperationStateTxt(end.session->iceState())) + ":";
    for (const auto& pair : end.session->checkList().pairs())
        text += "\n  " + pair->dump();
    for (const auto& report : end.owner.heard)
        text += " [" + report + "]";
    return text + "\n";
}

class IceSessionHarness : public mediatest::StunMediaHarness {
public:
    IceSessionHarness() { ice.reactor = &reactor; }

    // Ends what the test left open, and lets the sub-sessions go.
    ~IceSessionHarness()
    {
        for (IceEnd* end : {&a, &b})
            if (end->live())
                end->session->close(nullptr);
        testsupport::runFor(reactor, 0.05);
    }

    void start(IceEnd& end, Registration* registration = nullptr)
    {
        ice.media = settings;
        end.session = new TrackedIceSession(end.gone, registration, "audio", &end.owner, "call-ice", 64, false, nullptr,
                                            nullptr, ice);
        end.session->setPeerAddress("127.0.0.1", static_cast<unsigned>(end.phone.rtpPort()),
                                    static_cast<unsigned>(end.phone.rtcpPort()));
        end.session->init();
    }

    // What the call carries in its SDP from one side to the other.
    static void offer(IceEnd& from, IceEnd& to)
    {
        to.session->setRemoteIceUFrag(from.session->getLocalIceUFrag());
        to.session->setRemoteIcePass(from.session->getLocalIcePass());
        to.session->setPeersAlternates(from.session->getAlternates());
    }

    // A controls; both gather, learn each other's candidates and check.
    [[nodiscard]] bool gatherAndExchange()
    {
        a.owner.controlling = true;
        start(a);
        start(b);
        if (!pump([this] { return a.owner.heardOf("reserved audio") && b.owner.heardOf("reserved audio"); }))
            return false;
        if (a.live() && b.live())
            offer(a, b);
        if (a.live() && b.live())
            offer(b, a);
        return true;
    }

    std::string progress() const { return progressOf(a) + progressOf(b); }

    [[nodiscard]] bool bothComplete()
    {
        return pump([this] {
            if (!a.live() || !b.live() || !a.session->isCheckCompleted() || !b.session->isCheckCompleted())
                return false;
            const TransportPair* nominated = b.session->checkList().getValidRtpPair();
            return nominated != nullptr && nominated->isNominated();
        });
    }

    IceSessionSettings ice;
    IceEnd a;
    IceEnd b;
};

} // namespace icetest
