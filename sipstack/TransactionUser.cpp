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

void TransactionUser::post(std::unique_ptr<Message> message)
{
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(message));
}

} // namespace sipstack
