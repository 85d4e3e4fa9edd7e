#pragma once

#include "sdk/base/vdcSdk.h"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace enginepeer {

// One status event as the application's callback received it.
struct StatusEvent {
    int state = 0;
    int subState = 0;
    std::string text;
    std::chrono::steady_clock::time_point arrived;
};

// The application's event callback: keeps every event, on whatever thread it arrives, for the
// test thread to read.
class StatusEventLog {
public:
    static constexpr int ANY = -1;

    // The callback of VdcCallbacks; its user data is the log.
    static void record(void* log, VdcEventState state, VdcEventSubState subState, const char* text)
    {
        static_cast<StatusEventLog*>(log)->add(
            {state, subState, text != nullptr ? text : "", std::chrono::steady_clock::now()});
    }

    void add(const StatusEvent& event)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
    }

    std::vector<StatusEvent> all() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

    // Events with that state (and sub-state, unless ANY).
    size_t count(int state, int subState = ANY) const
    {
        size_t n = 0;
        for (const StatusEvent& e : all())
            n += e.state == state && (subState == ANY || e.subState == subState) ? 1 : 0;
        return n;
    }

    // The first event with that state, if any.
    bool first(int state, StatusEvent& out) const
    {
        for (const StatusEvent& e : all())
            if (e.state == state) {
                out = e;
                return true;
            }
        return false;
    }

    // "20/0 '', 30/0 '' ..." for failure messages.
    std::string text() const
    {
        std::string out;
        for (const StatusEvent& e : all())
            out += std::to_string(e.state) + "/" + std::to_string(e.subState) + " '" + e.text + "', ";
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<StatusEvent> events_;
};

} // namespace enginepeer
