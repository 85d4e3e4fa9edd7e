#pragma once

#include "sip/RequestMapUnmatchedLog.h"

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

class SipProxyTransaction;
class StunClock;

namespace sipstack {
class SipMessage;
} // namespace sipstack

// The proxy's open transactions: those that forwarded a request and wait for its answers, filed
// under the key of the forwarded request. Filing does not hand a transaction over: removing an
// entry leaves the transaction alive. Only deleteAll, a put that replaces a transaction the map
// alone holds, and the expiry of an answered one the map alone holds delete one.
//
// Every look-up costs the same however many are open: responses by key, ACKs and CANCELs by the
// branch and sent-by of the request they belong to, ACKs of a 2xx (a branch of their own) by
// Call-ID, From tag and CSeq number. Engine thread only.
class RequestMap {
public:
    static const char* const CLASSNAME;
    // RFC 3261 17.2.1: Timer H, 64×T1, how long an answered INVITE waits for its ACK; no entry
    // waits longer after its final answer.
    static constexpr int EXPIRY_MS = 64 * 500;
    // How many entries of finally answered transactions wait for their ACK at most; past it the
    // oldest ends early, as its expiry would.
    static constexpr std::size_t DEFAULT_ANSWERED_BOUND = 4000;

    RequestMap();
    ~RequestMap();
    RequestMap(const RequestMap&) = delete;
    RequestMap& operator=(const RequestMap&) = delete;

    // The message's transaction id, its CSeq method's number and, after "@", its top Via's
    // sent-by: a branch is unique per sender only.
    static std::string getKey(const sipstack::SipMessage& message);

    // Files the transaction under the message's key. A transaction already there is replaced:
    // deleted when the map alone holds it, else told it is unfiled.
    void put(const sipstack::SipMessage& message, SipProxyTransaction* transaction);
    SipProxyTransaction* get(const std::string& key) const;
    // The transaction a response, ACK or CANCEL belongs to: by key, else (ACK, CANCEL) the one
    // whose matches() accepts it; null and a warning naming the message when none.
    SipProxyTransaction* get(const sipstack::SipMessage* message) const;
    void remove(const SipProxyTransaction* transaction);
    void remove(const sipstack::SipMessage& message);
    [[nodiscard]] bool contains(const SipProxyTransaction* transaction) const;
    [[nodiscard]] bool contains(const sipstack::SipMessage& message) const;
    // Whether the transaction is filed under its own key.
    [[nodiscard]] bool holds(const SipProxyTransaction& transaction) const;
    [[nodiscard]] bool isEmpty() const { return entries.empty(); }
    std::size_t size() const { return entries.size(); }
    // The entries of transactions that still wait for a final answer: those finally answered,
    // which only wait for what ends them, are not counted.
    std::size_t openCount() const { return entries.size() - answered.size(); }
    void setAnsweredBound(std::size_t bound) { answeredBound = bound; }
    void deleteAll();
    std::string toString() const;

    // The transaction sent its final answer and stays filed for what ends it (an ACK): its
    // entries go EXPIRY_MS later unless they go before, or earlier when more than the answered
    // bound wait (the oldest first, never the transaction's own). Nothing when it is not filed.
    void finallyAnswered(const SipProxyTransaction& transaction);
    // Where the expiry waits run; the engine's reactor unless a test steps its own clock.
    void setClock(StunClock& clock) { expiryClock = &clock; }
    RequestMapUnmatchedLog& unmatchedLog() const { return unmatched; }

private:
    class Entry;
    using Index = std::unordered_multimap<std::string, Entry*>;

    SipProxyTransaction* matchOf(const sipstack::SipMessage& message) const;
    SipProxyTransaction* firstMatching(const Index& index, const std::string& key,
                                       const sipstack::SipMessage& message) const;
    void index(Entry& entry);
    void erase(const std::string& key);
    // Every entry of the transaction, out.
    void eraseAll(const SipProxyTransaction* transaction);
    void expire(Entry& entry);
    // The entry out, and its transaction deleted when the map alone holds it.
    void end(Entry& entry);
    void endOldestAnswered(const SipProxyTransaction& keep);
    StunClock& clock() const;

    std::unordered_map<std::string, std::unique_ptr<Entry>> entries;
    std::unordered_multimap<const SipProxyTransaction*, Entry*> byTransaction;
    // The received request's transaction id and sent-by: its CANCEL and the ACK of its failure.
    Index byRequestBranch;
    // The received request's Call-ID, From tag and CSeq number: the ACK of its 2xx.
    Index byDialogCSeq;
    // The entries that wait for their expiry, oldest first.
    std::list<Entry*> answered;
    std::size_t answeredBound = DEFAULT_ANSWERED_BOUND;
    // The answered bound was met and not yet fallen to half: said once in the log.
    bool answeredFull = false;
    StunClock* expiryClock = nullptr;
    mutable RequestMapUnmatchedLog unmatched;
};
