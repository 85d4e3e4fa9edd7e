#pragma once

#include <map>
#include <string>

class SipProxyTransaction;

namespace sipstack {
class SipMessage;
} // namespace sipstack

// The proxy's open transactions: those that forwarded a request and wait for its answers, filed
// under the key of the forwarded request. Filing does not hand a transaction over: removing an
// entry leaves the transaction alive. Only deleteAll, and a put that replaces a transaction the
// map alone holds, delete one. Engine thread only.
class RequestMap {
public:
    static const char* const CLASSNAME;

    RequestMap() = default;
    ~RequestMap() = default;
    RequestMap(const RequestMap&) = delete;
    RequestMap& operator=(const RequestMap&) = delete;

    // The message's transaction id, its CSeq method's number and, after "@", its top Via's
    // sent-by: a branch is unique per sender only.
    static std::string getKey(const sipstack::SipMessage& message);

    // Files the transaction under the message's key. A transaction already there is replaced:
    // deleted when the map alone holds it, else told it is unfiled.
    void put(const sipstack::SipMessage& message, SipProxyTransaction* transaction);
    SipProxyTransaction* get(const std::string& key) const;
    // The transaction a response, ACK or CANCEL belongs to: by key, else (ACK, CANCEL) the first
    // whose matches() accepts it; null and a warning when none.
    SipProxyTransaction* get(const sipstack::SipMessage* message) const;
    void remove(const SipProxyTransaction* transaction);
    void remove(const sipstack::SipMessage& message);
    [[nodiscard]] bool contains(const SipProxyTransaction* transaction) const;
    [[nodiscard]] bool contains(const sipstack::SipMessage& message) const;
    // Whether the transaction is filed under its own key (a lookup, where contains walks).
    [[nodiscard]] bool holds(const SipProxyTransaction& transaction) const;
    [[nodiscard]] bool isEmpty() const { return entries.empty(); }
    std::size_t size() const { return entries.size(); }
    void deleteAll();
    std::string toString() const;

private:
    SipProxyTransaction* matchOf(const sipstack::SipMessage& message) const;

    std::map<std::string, SipProxyTransaction*> entries;
};
