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
// the order they end in.
class AnsweredTransactions {
public:
    struct Answered {
        // On the layer's clock, in microseconds.
        long long deadline = 0;
        std::string key;
        // Server: the final answer, sent again for each retransmission of the request; empty for
        // a client, which only swallows the answer's retransmissions.
        std::string answer;
        TransactionDestination destination;
    };

    // A newer transaction under the key of an older one takes its place.
    void add(Answered answered);
    // Null when no transaction is kept under the key.
    [[nodiscard]] const Answered* find(const std::string& key) const;
    void forget(const std::string& key);
    // Ends those whose deadline is before now.
    void endDue(long long now);
    std::size_t size() const { return index_.size(); }
    // The earliest deadline of those kept; one forgotten may still give it.
    std::optional<long long> firstDeadline() const;
    // The keys of the transactions kept, oldest first.
    std::vector<std::string_view> keys() const;

private:
    bool isIndexed(const Answered& answered) const;

    // Growing at the back and shrinking at the front moves no element, so the index may view
    // their keys.
    std::deque<Answered> answered_;
    // One forgotten or replaced stays in answered_ until its turn, unindexed.
    std::unordered_map<std::string_view, const Answered*> index_;
};

} // namespace sipstack
