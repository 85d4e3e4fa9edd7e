#pragma once

#include <functional>
#include <string>
#include <unordered_map>

class Call;
class CallEndReason;

// A registered user's calls by Call-ID. The table deletes a call only when put replaces it and
// when clearAllCalls runs in immediate mode; an ended call leaves through remove and is deleted
// by its CallTerminator; destroying the table deletes no call. Engine thread only.
class CallTable {
public:
    static const char* const CLASSNAME;

    CallTable() = default;
    ~CallTable() = default;
    CallTable(const CallTable&) = delete;
    CallTable& operator=(const CallTable&) = delete;

    unsigned size() const { return static_cast<unsigned>(calls.size()); }
    [[nodiscard]] bool isEmpty() const { return calls.empty(); }
    Call* get(const std::string& callId) const;
    [[nodiscard]] bool contains(const std::string& callId) const { return get(callId) != nullptr; }
    // Another call stored under the Call-ID is deleted first.
    void put(const std::string& callId, Call* call);
    // Takes the call out without deleting it; null when absent.
    Call* remove(const std::string& callId);
    // The sum of what each call weighs (a count when the weight is 0 or 1).
    std::size_t sum(const std::function<std::size_t(const Call&)>& weight) const;
    // Forces every call down; with immediate the calls are deleted at once and the table is left
    // empty. Answers how many calls the table held at the start.
    int clearAllCalls(CallEndReason* reason, bool immediate);

    std::string toString() const;
    // The call listing of the command-line interface.
    std::string displayAll() const;

private:
    std::unordered_map<std::string, Call*> calls;
};
