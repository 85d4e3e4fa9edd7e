#pragma once

#include "media/SocketDisposer.h"

#include <functional>
#include <memory>
#include <utility>

class UdpSocket;

// The ICE session's local RTP and RTCP sockets, which the senders of all its sub-sessions use.
// A sub-session ends a pass after it is closed, possibly after the session itself: the pair
// goes only when the session and every sub-session made on it have let go of it, so no sender
// ever touches a freed socket.
class IceSocketPair {
public:
    IceSocketPair(UdpSocket* rtp, UdpSocket* rtcp) : rtp_(rtp), rtcp_(rtcp) {}

    UdpSocket* rtp() const { return rtp_.get(); }
    UdpSocket* rtcp() const { return rtcp_.get(); }

    // Runs after each sub-session made on the pair is deleted: its senders left the sockets
    // without listener. Cleared by the session when it goes.
    void whenSubSessionGone(std::function<void()> work) { subSessionGone_ = std::move(work); }
    void subSessionGone()
    {
        if (subSessionGone_)
            subSessionGone_();
    }

private:
    OwnedUdpSocket rtp_;
    OwnedUdpSocket rtcp_;
    std::function<void()> subSessionGone_;
};

// Holds the pair for a sub-session until after the sub-session's own parts are destroyed (a
// base class constructed before, so destroyed after, the session's).
class IceSocketPairHold {
protected:
    explicit IceSocketPairHold(std::shared_ptr<IceSocketPair> pair) : pair_(std::move(pair)) {}
    ~IceSocketPairHold() { pair_->subSessionGone(); }
    IceSocketPairHold(const IceSocketPairHold&) = delete;
    IceSocketPairHold& operator=(const IceSocketPairHold&) = delete;

private:
    std::shared_ptr<IceSocketPair> pair_;
};

// A sub-session of an ICE session, made on the session's socket pair.
template <class Session>
class IceSubSession final : private IceSocketPairHold, public Session {
public:
    template <class... Args>
    explicit IceSubSession(const std::shared_ptr<IceSocketPair>& pair, Args&&... args)
        : IceSocketPairHold(pair),
          Session(std::forward<Args>(args)...)
    {
    }
};
