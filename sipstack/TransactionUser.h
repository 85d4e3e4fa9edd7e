#pragma once

#include "sipstack/Message.h"

#include <deque>
#include <memory>
#include <mutex>
#include <string>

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

protected:
    TransactionUser() = default;

private:
    friend class SipStack;
    friend class SipStackImpl;
    void post(std::unique_ptr<Message> message);

    mutable std::mutex mutex_;
    std::deque<std::unique_ptr<Message>> queue_;
};

} // namespace sipstack
