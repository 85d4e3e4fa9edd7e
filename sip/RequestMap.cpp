#include "sip/RequestMap.h"

#include "sip/SipProxyTransaction.h"
#include "sip/SipUtils.h"
#include "sipstack/SipMessage.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

const char* const RequestMap::CLASSNAME = "RequestMap";

std::string RequestMap::getKey(const sipstack::SipMessage& message)
{
    return message.getTransactionId() + std::to_string(static_cast<int>(message.cseqMethod())) + "@" +
           message.topViaSentBy();
}

void RequestMap::put(const sipstack::SipMessage& message, SipProxyTransaction* transaction)
{
    const std::string key = getKey(message);
    SipProxyTransaction*& entry = entries[key];
    SipProxyTransaction* replaced = entry;
    entry = transaction;
    if (replaced == nullptr || replaced == transaction) {
        return;
    }
    VDC_TRACE(TGroup::SIP, TLevel::WARNING, "put", "WARNING: Overwriting existing transaction for " + key);
    if (replaced->heldByMapAlone()) {
        delete replaced;
    } else {
        replaced->unfiled();
    }
}

SipProxyTransaction* RequestMap::get(const std::string& key) const
{
    const auto found = entries.find(key);
    return found != entries.end() ? found->second : nullptr;
}

SipProxyTransaction* RequestMap::get(const sipstack::SipMessage* message) const
{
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
    VDC_TRACE(TGroup::SIP, TLevel::WARNING, "get",
              "Found no matching transaction for " + SipUtils::brief(*message) + " in " + toString());
    return nullptr;
}

SipProxyTransaction* RequestMap::matchOf(const sipstack::SipMessage& message) const
{
    for (const auto& [key, transaction] : entries) {
        if (transaction != nullptr && transaction->matches(message)) {
            return transaction;
        }
    }
    return nullptr;
}

void RequestMap::remove(const SipProxyTransaction* transaction)
{
    const std::string key = transaction->getTransactionId();
    const auto found = entries.find(key);
    if (!key.empty() && found != entries.end() && found->second == transaction) {
        entries.erase(found);
    }
}

void RequestMap::remove(const sipstack::SipMessage& message)
{
    entries.erase(getKey(message));
}

bool RequestMap::contains(const SipProxyTransaction* transaction) const
{
    for (const auto& [key, filed] : entries) {
        if (filed == transaction) {
            return true;
        }
    }
    return false;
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
    std::map<std::string, SipProxyTransaction*> doomed;
    doomed.swap(entries);
    for (const auto& [key, transaction] : doomed) {
        delete transaction;
    }
}

std::string RequestMap::toString() const
{
    if (entries.empty()) {
        return "RequestMap: <empty>";
    }
    std::string text = "RequestMap: ";
    const char* separator = "";
    for (const auto& [key, transaction] : entries) {
        text += separator + key + "->" + (transaction != nullptr ? transaction->toString() : std::string("NULL"));
        separator = ", ";
    }
    return text;
}
