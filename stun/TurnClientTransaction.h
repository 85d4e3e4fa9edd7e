#pragma once

#include "stun/StunFailureReason.h"
#include "stun/stun.h"
#include "util/TimeoutListener.h"
#include "util/Timer.h"

#include <cstdint>
#include <memory>
#include <vector>

class TurnClientSocket;
class TurnClientTransactionListener;

// Makes the codec print every TURN message it encodes or parses.
inline constexpr bool DEBUG_SHOW_TURN_MSG = false;

// One TURN request and its retransmissions: signed with the configured account, re-sent byte
// for byte along its schedule of waits until an answer with its transaction id arrives, and
// given up with STUN_NO_ANSWER when the schedule runs out. Lives inside the socket that sends
// it; its timer and answers run on the reactor thread.
class TurnClientTransaction : public TimeoutListener {
public:
    static const unsigned int BUFFER_SIZE = 8192;

    // The waits in ms before each re-send and before giving up; a repeating schedule keeps its
    // last wait for ever.
    struct Schedule {
        std::vector<unsigned int> waits;
        bool repeatsLast = false;
    };

    // The waits of the refresh and of the close: 10.9 s in all.
    static const Schedule LONG_SCHEDULE;
    // The magic cookie followed by zeros.
    static ourstun::UInt128 cookieOnlyId();

    // A fresh transaction id; the listener may be null. The socket sends and outlives this.
    TurnClientTransaction(TurnClientTransactionListener* listener, TurnClientSocket& socket, Schedule schedule);
    ~TurnClientTransaction() override;
    TurnClientTransaction(const TurnClientTransaction&) = delete;
    TurnClientTransaction& operator=(const TurnClientTransaction&) = delete;

    // Signs, encodes and sends the request and arms the retransmission; false when the
    // schedule is spent, there is no key, the request does not encode or the send failed.
    bool start();
    // The timer's expiry: re-send the stored bytes, or give up.
    void onTimeout(const void* arg) override;
    // True when the message answers this request; only then is it handled.
    bool onServerReply(ourstun::StunMessage& msg);
    bool answers(const ourstun::StunMessage& msg) const;

    void stop() { timer_.cancel(); }
    bool isRunning() const { return timer_.isActive(); }
    const ourstun::StunMessage& request() const { return request_; }

protected:
    virtual void handleServerReply(ourstun::StunMessage& msg) = 0;

    // The next wait of the schedule, 0 when it is spent.
    unsigned int nextInterval();
    void restartSchedule() { index_ = 0; }
    void armTimer(std::uint64_t ms);
    void retransmit();
    void reportSuccess();
    void reportError(StunFailureReason reason);
    // Takes over another transaction's encoded request, id included, for sending it again.
    void sendSameBytesAs(const TurnClientTransaction& other);
    TurnClientSocket& socket() { return socket_; }

    ourstun::StunMessage request_;

private:
    TurnClientTransactionListener* listener_;
    TurnClientSocket& socket_;
    Schedule schedule_;
    std::unique_ptr<char[]> encoded_;
    unsigned int encodedLength_ = 0;
    Timer timer_;
    std::size_t index_ = 0;
};
