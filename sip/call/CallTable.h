#pragma once

#include <string>

class Call;
class CallEndReason;

// A registered user's calls by Call-ID. Engine thread only.
//
// Until calls are built the table stays empty: every lookup misses and nothing is ever forced
// down, so the registrations can already keep and report their calls through it.
class CallTable {
public:
    static const char* const CLASSNAME;

    CallTable() = default;
    CallTable(const CallTable&) = delete;
    CallTable& operator=(const CallTable&) = delete;

    unsigned size() const { return 0; }
    [[nodiscard]] bool isEmpty() const { return true; }
    Call* get(const std::string& callId) const
    {
        (void)callId;
        return nullptr;
    }
    [[nodiscard]] bool contains(const std::string& callId) const { return get(callId) != nullptr; }
    // Takes the call out without deleting it; null when absent.
    Call* remove(const std::string& callId)
    {
        (void)callId;
        return nullptr;
    }
    // Forces every call down; with immediate the calls are deleted at once. Answers how many
    // calls the table held at the start.
    int clearAllCalls(CallEndReason* reason, bool immediate)
    {
        (void)reason;
        (void)immediate;
        return 0;
    }

    std::string toString() const { return "CallTable: <empty>"; }
    std::string displayAll() const { return std::string(); }
};
