#pragma once

#include "sipstack/TransactionDestination.h"

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sipstack {

// Answered transactions over UDP that only absorb retransmissions until their last timer (J for
// a server, K for a client): a few hundred bytes each where oSIP's transaction with its parsed
// messages takes some fifteen kilobytes, and a busy stack holds one length of that timer of them.
// Every transaction of one collection waits the same length, so the order they were added in is
// the order they end in. Past its bound the oldest goes first: a flood keeps a bounded memory,
// and only the oldest lose what absorbs their retransmissions.
class AnsweredTransactions {
public:
    // Some 700 bytes each: a few tens of MB at most, and a full timer's length of them up to
    // about 1,000 answered a second.
    static constexpr std::size_t DEFAULT_BOUND = 32768;

    struct Answered {
        // On the layer's clock, in microseconds.
        long long deadline = 0;
        std::string key;
        // Server: the final answer, sent again for each retransmission of the request; empty for
        // a client, which only swallows the answer's retransmissions.
        std::string answer;
        TransactionDestination destination;
    };

    explicit AnsweredTransactions(std::size_t bound = DEFAULT_BOUND) : bound_(bound) {}

    // A newer transaction under the key of an older one takes its place. True when the bound was
    // met and the oldest went to make room.
    [[nodiscard]] bool add(Answered answered);
    // Null when no transaction is kept under the key.
    [[nodiscard]] const Answered* find(const std::string& key) const;
    void forget(const std::string& key);
    // Ends those whose deadline is before now.
    void endDue(long long now);
    std::size_t size() const { return index_.size(); }
    std::size_t bound() const { return bound_; }
    // The earliest deadline of those kept; one forgotten may still give it.
    std::optional<long long> firstDeadline() const;
    // The keys of the transactions kept, oldest first.
    std::vector<std::string_view> keys() const;

private:
    bool isIndexed(const Answered& answered) const;
    void dropOldest();

    // Growing at the back and shrinking at the front moves no element, so the index may view
    // their keys.
    std::deque<Answered> answered_;
    // One forgotten or replaced stays in answered_ until its turn, unindexed.
    std::unordered_map<std::string_view, const Answered*> index_;
    // Counts the forgotten still waiting in answered_ too: they hold memory as well.
    std::size_t bound_;
};

} // namespace sipstack
