/*
 * Keeps raw call pointers in a hash map by Call-ID. A null slot reads as absent through get,
 * contains and sum, yet still counts in size and isEmpty. Null slots appear while clearAllCalls
 * deletes calls in immediate mode, and its final clear removes them.
 */
#include "sip/call/CallTable.h"

#include "sip/call/Call.h"
#include "util/NumberFormat.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

const char* const CallTable::CLASSNAME = "CallTable";

Call* CallTable::get(const std::string& callId) const
{
    const auto found = calls.find(callId);
    return found != calls.end() ? found->second : nullptr;
}

void CallTable::put(const std::string& callId, Call* call)
{
    // The subscript adds a null slot for a new Call-ID, so one lookup serves insert and replace.
    // Storing the same pointer again must not delete it, hence the second test.
    Call*& slot = calls[callId];
    if (slot != nullptr && slot != call) {
        delete slot;
    }
    slot = call;
}

Call* CallTable::remove(const std::string& callId)
{
    const auto found = calls.find(callId);
    if (found == calls.end()) {
        return nullptr;
    }
    Call* call = found->second;
    calls.erase(found);
    return call;
}

std::size_t CallTable::sum(const std::function<std::size_t(const Call&)>& weight) const
{
    std::size_t total = 0;
    for (const auto& entry : calls) {
        if (entry.second != nullptr) {
            total += weight(*entry.second);
        }
    }
    return total;
}

// A call that ends leaves the table from inside forceDown, which invalidates the walk: it then
// starts again from the first entry. A call that only starts its end stays and is forced again.
int CallTable::clearAllCalls(CallEndReason* reason, bool immediate)
{
    // Taken before the walk, because calls that end themselves shrink the table.
    const int count = static_cast<int>(calls.size());
    if (count != 0) {
        VDC_TRACE(TGroup::SIP, TLevel::WARNING, "clearAllCalls",
                  "Forcing down " + n2s(count) + " calls: " + toString());
    }
    auto entry = calls.begin();
    while (entry != calls.end()) {
        const std::size_t before = calls.size();
        Call* call = entry->second;
        if (call == nullptr) {
            ++entry;
            continue;
        }
        // Copied, since forceDown may erase this entry and leave a reference to its key dangling.
        const std::string callId = entry->first;
        call->forceDown(reason, immediate);
        // A call that ended itself anyway has left the table, and its terminator owns it.
        const auto still = calls.find(callId);
        if (immediate && still != calls.end() && still->second == call) {
            delete call;
            // Nulled rather than erased, so the size stays equal to before and the iterator stays
            // valid. With three calls that all stay, the walk sees size 3 throughout and never
            // restarts; if one removes itself, 3 becomes 2 and the restarted walk skips the nulled
            // slots.
            still->second = nullptr;
        }
        if (calls.size() != before) {
            entry = calls.begin();
        } else {
            ++entry;
        }
    }
    if (immediate) {
        calls.clear();
    }
    return count;
}

std::string CallTable::toString() const
{
    if (calls.empty()) {
        return "CallTable: <empty>";
    }
    std::string text;
    for (const auto& entry : calls) {
        text += (text.empty() ? "" : ", ") + entry.first + "->" + entry.second->toString();
    }
    return "CallTable: " + text;
}

std::string CallTable::displayAll() const
{
    std::string text;
    for (const auto& entry : calls) {
        text += entry.second->dump();
    }
    return text;
}
