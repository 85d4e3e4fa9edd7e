/*
 * Keeps answered transactions in a queue ordered by age, with an index from key to the current
 * entry. Forgetting or replacing one touches the index alone; the queue entry waits until it
 * reaches the front, through its deadline or the bound.
 */
#include "sipstack/AnsweredTransactions.h"

#include <utility>

namespace sipstack {

bool AnsweredTransactions::add(Answered answered)
{
    // A bound of 0 means no limit, and the result is then false.
    const bool full = bound_ > 0 && answered_.size() >= bound_;
    while (bound_ > 0 && answered_.size() >= bound_) {
        dropOldest();
    }
    Answered& added = answered_.emplace_back(std::move(answered));
    // The encoder's string grows as it writes; the kept copy is the answer's size.
    added.answer.shrink_to_fit();
    // The index's key views the entry's own text: a stale entry would keep viewing an older one.
    index_.erase(added.key);
    index_.emplace(added.key, &added);
    return full;
}

const AnsweredTransactions::Answered* AnsweredTransactions::find(const std::string& key) const
{
    const auto found = index_.find(key);
    return found == index_.end() ? nullptr : found->second;
}

void AnsweredTransactions::forget(const std::string& key)
{
    index_.erase(key);
}

void AnsweredTransactions::endDue(long long now)
{
    while (!answered_.empty() && answered_.front().deadline < now) {
        dropOldest();
    }
}

void AnsweredTransactions::dropOldest()
{
    // A stale entry may share its key with a newer one, whose index entry must survive.
    if (isIndexed(answered_.front())) {
        index_.erase(answered_.front().key);
    }
    // Popped last, because the index key views this entry's text.
    answered_.pop_front();
}

std::optional<long long> AnsweredTransactions::firstDeadline() const
{
    return answered_.empty() ? std::nullopt : std::optional<long long>(answered_.front().deadline);
}

std::vector<std::string_view> AnsweredTransactions::keys() const
{
    std::vector<std::string_view> kept;
    for (const Answered& answered : answered_) {
        // Skips forgotten and replaced entries, so a reused key is listed once, at its newer
        // place.
        if (isIndexed(answered)) {
            kept.emplace_back(answered.key);
        }
    }
    return kept;
}

bool AnsweredTransactions::isIndexed(const Answered& answered) const
{
    const auto found = index_.find(answered.key);
    return found != index_.end() && found->second == &answered;
}

} // namespace sipstack
