#include "sipstack/TransactionUser.h"

#include <utility>

namespace sipstack {

TransactionUser::~TransactionUser() = default;

bool TransactionUser::messageAvailable() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return !queue_.empty();
}

std::unique_ptr<Message> TransactionUser::getNext()
{
    std::lock_guard<std::mutex> lock(mutex_);
    draining_ = !queue_.empty();
    noticePending_ = false;
    if (queue_.empty()) {
        return nullptr;
    }
    std::unique_ptr<Message> next = std::move(queue_.front());
    queue_.pop_front();
    return next;
}

std::size_t TransactionUser::queueSize() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

void TransactionUser::setQueueBound(std::size_t bound)
{
    std::lock_guard<std::mutex> lock(mutex_);
    bound_ = bound;
}

bool TransactionUser::hasRoom(std::size_t onTheirWay) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size() + onTheirWay < bound_;
}

void TransactionUser::setArrivalNotice(std::function<void()> notice)
{
    bool waiting = false;
    {
        // A drain its user left before the end must not keep the new notice silent, and messages
        // that came while there was no notice to give (between binding and setting it) must not
        // wait for later ones: the user is told of them now.
        std::lock_guard<std::mutex> lock(mutex_);
        draining_ = false;
        waiting = notice && !queue_.empty();
        noticePending_ = waiting;
        if (waiting) {
            noticeUnanswered_ = std::chrono::steady_clock::now();
        }
    }
    std::lock_guard<std::mutex> lock(noticeMutex_);
    notice_ = std::move(notice);
    if (waiting) {
        notice_();
    }
}

void TransactionUser::post(std::vector<std::unique_ptr<Message>>& messages)
{
    if (messages.empty()) {
        return;
    }
    bool unheard = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The user drains the whole queue when told: a message behind others is taken with them,
        // and one that comes during a drain by the drain.
        const auto now = std::chrono::steady_clock::now();
        unheard = !draining_ && (!noticePending_ || now - noticeUnanswered_ >= RENOTICE_AFTER);
        if (unheard) {
            noticePending_ = true;
            noticeUnanswered_ = now;
        }
        for (std::unique_ptr<Message>& message : messages) {
            queue_.push_back(std::move(message));
        }
    }
    messages.clear();
    if (unheard) {
        announceArrival();
    }
}

void TransactionUser::announceArrival()
{
    std::lock_guard<std::mutex> lock(noticeMutex_);
    if (notice_) {
        notice_();
    }
}

} // namespace sipstack
