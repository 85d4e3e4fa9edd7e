#pragma once

#include "tunnel/ResponseHandler.h"

#include <chrono>
#include <deque>
#include <memory>
#include <string>

// One request awaiting its answer.
struct ResponseEntry {
    using Clock = std::chrono::steady_clock;

    ResponseEntry(int msgNo, ResponseHandler* handler, Clock::time_point deadline);
    // The handler, or null when none was given or it has gone.
    ResponseHandler* handler() const { return *handle; }
    // RESERVE_LEG(204)
    std::string toString() const;

    const int msgNo;
    const ResponseHandler::Handle handle;
    const Clock::time_point deadline;
};

// The pending requests of one registration, in sending order.
class ResponseTable {
public:
    void append(std::unique_ptr<ResponseEntry> entry) { entries_.push_back(std::move(entry)); }
    // Takes out the first entry of that number; null when none.
    std::unique_ptr<ResponseEntry> get(int msgNo);
    // Only when not empty.
    std::unique_ptr<ResponseEntry> removeFirst();
    // Drops every entry without telling its handler.
    void clear() { entries_.clear(); }
    bool empty() const { return entries_.empty(); }
    int size() const { return static_cast<int>(entries_.size()); }
    const ResponseEntry& first() const { return *entries_.front(); }

private:
    std::deque<std::unique_ptr<ResponseEntry>> entries_;
};
