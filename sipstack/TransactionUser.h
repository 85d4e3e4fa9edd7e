#pragma once

#include "sipstack/Message.h"

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sipstack {

class SipStack;

// The stack's user: the stack thread puts every message meant for it on its queue, and the
// user's own thread takes them off (messageAvailable, getNext). The queue is the one place the
// two threads meet on the way up.
class TransactionUser {
public:
    virtual ~TransactionUser();

    // For log lines and the stack's dump.
    virtual const std::string& name() const = 0;

    // Thread-safe.
    bool messageAvailable() const;
    // The oldest message, or null when there is none. Thread-safe.
    std::unique_ptr<Message> getNext();
    std::size_t queueSize() const;

    // Past this many messages waiting on the queue the stack sheds what comes in: it answers new
    // requests 503 itself and drops what belongs to no transaction. Thread-safe.
    static constexpr std::size_t DEFAULT_QUEUE_BOUND = 2000;
    void setQueueBound(std::size_t bound);
    // Whether the queue holds room for more than the given messages still on their way.
    [[nodiscard]] bool hasRoom(std::size_t onTheirWay) const;

    // Called on the stack thread, outside the queue's lock, each time messages land on an empty
    // queue that the user is not draining; none while the queue stays non-empty, nor while the
    // user, having taken a message, has not yet been answered null by getNext (it takes what
    // comes meanwhile in the same drain). So the user must drain the whole queue once told, or
    // the messages left wait for a later notice. A notice the user has not acted on within
    // RENOTICE_AFTER is given again with the next messages, so that a lost wake-up delays the
    // queue instead of stopping it. The notice must be quick and must
    // not set the notice again nor register or unregister the user with the stack.
    // Thread-safe to set and to clear (an empty function): once the call returns, the notice
    // given before is neither running nor called again, so clear it before its target goes.
    // Setting it ends a drain left unfinished; when messages already wait (they came while no
    // notice was set), the new notice is given at once, on the setting thread.
    void setArrivalNotice(std::function<void()> notice);
    static constexpr std::chrono::milliseconds RENOTICE_AFTER{1000};

protected:
    TransactionUser() = default;

private:
    friend class SipStack;
    friend class SipStackImpl;
    // All of the stack pass's messages, in order, under one lock and with one notice at most.
    void post(std::vector<std::unique_ptr<Message>>& messages);
    void announceArrival();

    mutable std::mutex mutex_;
    std::deque<std::unique_ptr<Message>> queue_;
    // From a getNext that answered a message to the next that answers null.
    bool draining_ = false;
    // When the user was last told and has not taken a message since.
    std::chrono::steady_clock::time_point noticeUnanswered_{};
    bool noticePending_ = false;
    std::size_t bound_ = DEFAULT_QUEUE_BOUND;
    // Held while the notice runs, so that setting it waits for a call under way.
    std::mutex noticeMutex_;
    std::function<void()> notice_;
};

} // namespace sipstack
