/*
 * Files open transactions under a key and finds them again for responses, ACKs and CANCELs. The
 * entries table owns the Entry objects; the other indexes and the answered list hold bare pointers
 * to them, so erase has to clear these together. After a final answer, finallyAnswered starts a
 * wait on the transaction's entries, and end takes them out when the wait fires or too many are
 * waiting. In end and put, heldByMapAlone decides whether the transaction is deleted or just told
 * that it is unfiled.
 */
#include "sip/RequestMap.h"

#include "sip/SipProxyTransaction.h"
#include "sip/SipUtils.h"
#include "sip/call/CallEnvironment.h"
#include "sipstack/BaseException.h"
#include "sipstack/SipMessage.h"
#include "util/StunClock.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TimeoutListener.h"
#include "util/TraceFunctor.h"

#include <algorithm>
#include <vector>

const char* const RequestMap::CLASSNAME = "RequestMap";

// One filed transaction, with the keys it is indexed under and, once it has answered finally,
// the wait that ends it.
class RequestMap::Entry : public TimeoutListener {
public:
    Entry(RequestMap& map, std::string key, SipProxyTransaction* transaction)
        : map(map),
          key(std::move(key)),
          transaction(transaction)
    {
    }

    // The entry is destroyed within this call, so nothing may touch its members afterwards.
    void onTimeout(const void*) override { map.expire(*this); }

    RequestMap& map;
    const std::string key;
    SipProxyTransaction* const transaction;
    std::string branchKey;
    std::string dialogKey;
    std::unique_ptr<StunClock::Wait> expiry;
    // Its place among the answered, while it has an expiry.
    std::list<Entry*>::iterator answeredAt;
};

namespace {
// Leaves out the CSeq method, unlike getKey: a CANCEL, or the ACK of a failure, repeats the branch
// of its request but names a method of its own.
std::string branchKeyOf(const sipstack::SipMessage& message)
{
    return message.getTransactionId() + "@" + message.topViaSentBy();
}

// An ACK repeats the CSeq number of its INVITE, so this key still fits when the branch is new.
// Call-ID c1, tag t1 and number 7 give c1, t1 and 7 on three lines.
std::string dialogKeyOf(const sipstack::SipMessage& message)
{
    return message.callId() + "\n" + message.from().param("tag") + "\n" + std::to_string(message.cseqSequence());
}

// Several entries can share a key, so the pair is picked by its pointer; erasing by key alone
// would take the others out too.
template <class Map, class Key, class Value>
void eraseOne(Map& map, const Key& key, const Value* value)
{
    const auto [first, last] = map.equal_range(key);
    for (auto it = first; it != last; ++it) {
        if (it->second == value) {
            map.erase(it);
            return;
        }
    }
}
} // namespace

RequestMap::RequestMap() = default;

RequestMap::~RequestMap() = default;

std::string RequestMap::getKey(const sipstack::SipMessage& message)
{
    // The method number separates requests that share a branch, such as an INVITE and its CANCEL.
    // Id abc, method number 2 and sent-by host:5060 give abc2@host:5060.
    return message.getTransactionId() + std::to_string(static_cast<int>(message.cseqMethod())) + "@" +
           message.topViaSentBy();
}

void RequestMap::put(const sipstack::SipMessage& message, SipProxyTransaction* transaction)
{
    const std::string key = getKey(message);
    SipProxyTransaction* replaced = get(key);
    // Filing the same transaction again under its key changes nothing, so a wait already running
    // on the entry goes on.
    if (replaced == transaction && replaced != nullptr) {
        return;
    }
    // The old entry has to go first, because emplace leaves an existing key as it is.
    if (replaced != nullptr) {
        erase(key);
    }
    auto entry = std::make_unique<Entry>(*this, key, transaction);
    index(*entry);
    entries.emplace(key, std::move(entry));
    if (replaced == nullptr) {
        return;
    }
    VDC_TRACE(TGroup::SIP, TLevel::WARNING, "put", "WARNING: Overwriting existing transaction for " + key);
    // The replaced transaction may be filed under further keys. Those entries go before the
    // delete, or they would point at a destroyed object.
    if (replaced->heldByMapAlone()) {
        eraseAll(replaced);
        delete replaced;
    } else {
        replaced->unfiled();
    }
}

// Indexed by what its ACKs and CANCELs carry; a request whose headers cannot be read is found by
// its key alone.
void RequestMap::index(Entry& entry)
{
    // Comes before the early returns, so contains and eraseAll also find an entry whose headers
    // could not be read.
    byTransaction.emplace(entry.transaction, &entry);
    if (entry.transaction == nullptr) {
        return;
    }
    try {
        const sipstack::SipMessage& request = entry.transaction->getRequest();
        entry.branchKey = branchKeyOf(request);
        entry.dialogKey = dialogKeyOf(request);
    } catch (const sipstack::BaseException&) {
        // The first key may already be set when the second one throws. Both are cleared, because
        // erase takes two empty keys to mean that the entry is in neither index.
        entry.branchKey.clear();
        entry.dialogKey.clear();
        return;
    }
    byRequestBranch.emplace(entry.branchKey, &entry);
    byDialogCSeq.emplace(entry.dialogKey, &entry);
}

void RequestMap::erase(const std::string& key)
{
    const auto found = entries.find(key);
    if (found == entries.end()) {
        return;
    }
    Entry* entry = found->second.get();
    eraseOne(byTransaction, entry->transaction, entry);
    if (!entry->branchKey.empty() || !entry->dialogKey.empty()) {
        eraseOne(byRequestBranch, entry->branchKey, entry);
        eraseOne(byDialogCSeq, entry->dialogKey, entry);
    }
    // The place in the list is valid only while there is an expiry. Without this step the answered
    // list would keep a pointer to a destroyed entry.
    if (entry->expiry != nullptr) {
        answered.erase(entry->answeredAt);
    }
    // Out of the table before it goes: its wait may be the one calling.
    std::unique_ptr<Entry> ending = std::move(found->second);
    // The key argument may refer to the entry's own key, as it does when end calls, so it must not
    // be read once the entry is gone.
    entries.erase(found);
}

void RequestMap::eraseAll(const SipProxyTransaction* transaction)
{
    // The keys are copied first, since erase takes out the very pairs this range walks over.
    std::vector<std::string> keys;
    const auto [first, last] = byTransaction.equal_range(transaction);
    for (auto it = first; it != last; ++it) {
        keys.push_back(it->second->key);
    }
    for (const std::string& key : keys) {
        erase(key);
    }
}

SipProxyTransaction* RequestMap::get(const std::string& key) const
{
    const auto found = entries.find(key);
    return found != entries.end() ? found->second->transaction : nullptr;
}

SipProxyTransaction* RequestMap::get(const sipstack::SipMessage* message) const
{
    // RFC 3261 promises a unique branch only with the magic cookie, so without it the key is not
    // tried.
    if (message->hasVia() && message->topVia().hasMagicCookie()) {
        if (SipProxyTransaction* found = get(getKey(*message))) {
            return found;
        }
    }
    if (message->isRequest() && (message->method() == sipstack::ACK || message->method() == sipstack::CANCEL)) {
        if (SipProxyTransaction* matched = matchOf(*message)) {
            return matched;
        }
    }
    unmatched.note(SipUtils::brief(*message));
    return nullptr;
}

// An ACK belongs to an INVITE; a CANCEL to any request but an ACK or another CANCEL.
SipProxyTransaction* RequestMap::matchOf(const sipstack::SipMessage& message) const
{
    try {
        // The branch is tried before the dialog key; an ACK of a 2xx finds nothing here and goes
        // on to the second index.
        if (SipProxyTransaction* byBranch = firstMatching(byRequestBranch, branchKeyOf(message), message)) {
            return byBranch;
        }
        return firstMatching(byDialogCSeq, dialogKeyOf(message), message);
    } catch (const sipstack::BaseException&) {
        return nullptr; // headers it cannot be matched by
    }
}

SipProxyTransaction* RequestMap::firstMatching(const Index& index, const std::string& key,
                                               const sipstack::SipMessage& message) const
{
    const bool isAck = message.method() == sipstack::ACK;
    const auto [first, last] = index.equal_range(key);
    for (auto it = first; it != last; ++it) {
        SipProxyTransaction* transaction = it->second->transaction;
        if (transaction == nullptr) {
            continue;
        }
        const sipstack::MethodTypes method = transaction->getRequest().method();
        const bool fits = isAck ? method == sipstack::INVITE : method != sipstack::ACK && method != sipstack::CANCEL;
        // The index only narrows the choice. Copies of one request that arrived by different paths
        // can share Call-ID, tag and number, so matches has the last word.
        if (fits && transaction->matches(message)) {
            return transaction;
        }
    }
    return nullptr;
}

void RequestMap::remove(const SipProxyTransaction* transaction)
{
    const std::string key = transaction->getTransactionId();
    // Another transaction may have taken over the key through put; its entry must stay. Entries of
    // this transaction under other keys stay as well.
    if (!key.empty() && get(key) == transaction) {
        erase(key);
    }
}

void RequestMap::remove(const sipstack::SipMessage& message)
{
    erase(getKey(message));
}

bool RequestMap::contains(const SipProxyTransaction* transaction) const
{
    return byTransaction.count(transaction) != 0;
}

bool RequestMap::contains(const sipstack::SipMessage& message) const
{
    return entries.count(getKey(message)) != 0;
}

bool RequestMap::holds(const SipProxyTransaction& transaction) const
{
    const std::string key = transaction.getTransactionId();
    return !key.empty() && get(key) == &transaction;
}

void RequestMap::deleteAll()
{
    std::vector<SipProxyTransaction*> doomed;
    for (const auto& [key, entry] : entries) {
        // A transaction filed under several keys is collected once, so that it is deleted once.
        if (std::find(doomed.begin(), doomed.end(), entry->transaction) == doomed.end()) {
            doomed.push_back(entry->transaction);
        }
    }
    // The tables are emptied before the first delete, so a destructor that calls back into the map
    // finds no entry. Unlike end, this does not ask heldByMapAlone.
    answered.clear();
    entries.clear();
    byTransaction.clear();
    byRequestBranch.clear();
    byDialogCSeq.clear();
    for (SipProxyTransaction* transaction : doomed) {
        delete transaction;
    }
}

// For the status dump: the entries in key order.
std::string RequestMap::toString() const
{
    if (entries.empty()) {
        return "RequestMap: <empty>";
    }
    std::vector<const Entry*> sorted;
    for (const auto& [key, entry] : entries) {
        sorted.push_back(entry.get());
    }
    std::sort(sorted.begin(), sorted.end(), [](const Entry* a, const Entry* b) { return a->key < b->key; });
    std::string text = "RequestMap: ";
    const char* separator = "";
    for (const Entry* entry : sorted) {
        text += separator + entry->key + "->" +
                (entry->transaction != nullptr ? entry->transaction->toString() : std::string("NULL"));
        separator = ", ";
    }
    return text;
}

void RequestMap::finallyAnswered(const SipProxyTransaction& transaction)
{
    const auto [first, last] = byTransaction.equal_range(&transaction);
    for (auto it = first; it != last; ++it) {
        Entry& entry = *it->second;
        // A repeated final answer does not restart the wait. All waits have the same length, so
        // appending keeps the list in order of expiry.
        if (entry.expiry == nullptr) {
            entry.expiry = clock().startWait(entry, EXPIRY_MS, "RequestMap.expiry");
            entry.answeredAt = answered.insert(answered.end(), &entry);
        }
    }
    endOldestAnswered(transaction);
}

void RequestMap::endOldestAnswered(const SipProxyTransaction& keep)
{
    // With a bound of 4000 the warning is armed again below 2000 entries, so a count that swings
    // around the bound does not log each time.
    if (answered.size() < answeredBound / 2) {
        answeredFull = false;
    }
    // Stops when the oldest entry belongs to the transaction just answered, even if the list is
    // then still over the bound. Otherwise end removes at least the front entry, so the loop comes
    // to an end.
    while (answered.size() > answeredBound && answered.front()->transaction != &keep) {
        if (!answeredFull) {
            answeredFull = true;
            VDC_TRACE(TGroup::SIP, TLevel::WARNING, "finallyAnswered",
                      "More than " + std::to_string(answeredBound) +
                          " answered transactions wait for their ACK: the oldest end before their time");
        }
        end(*answered.front());
    }
}

// What should have ended it (an ACK) never came: it goes, so that no entry waits for ever.
void RequestMap::expire(Entry& entry)
{
    VDC_TRACE(TGroup::SIP, TLevel::INFO, "expire", entry.key,
              "Ending a transaction left open " + std::to_string(EXPIRY_MS / 1000) + " s after its final answer: " +
                  (entry.transaction != nullptr ? entry.transaction->toString() : "NULL"));
    end(entry);
}

void RequestMap::end(Entry& entry)
{
    // Read out now, because erase destroys the entry. If someone else still holds the transaction,
    // just this entry goes; if not, all its entries go before the delete.
    SipProxyTransaction* transaction = entry.transaction;
    if (transaction == nullptr || !transaction->heldByMapAlone()) {
        erase(entry.key);
        if (transaction != nullptr) {
            transaction->unfiled();
        }
        return;
    }
    eraseAll(transaction);
    delete transaction;
}

StunClock& RequestMap::clock() const
{
    // The engine is asked only when no clock was set, and not before a wait is started.
    return expiryClock != nullptr ? *expiryClock : CallEnvironment::engine().clock();
}
