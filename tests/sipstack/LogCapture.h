#pragma once

// Keeps the stack's log lines for a test: an external logger on the process-wide log, which it
// leaves as the process starts with it.

#include "sipstack/ExternalLogger.h"
#include "sipstack/Log.h"
#include "support/LineSearch.h"

#include <mutex>
#include <string>
#include <vector>

namespace stacktest {

class LogCapture : private sipstack::ExternalLogger {
public:
    explicit LogCapture(sipstack::LogLevel level)
    {
        sipstack::Log::initialize(sipstack::Log::Type::Cerr, level, "test", this);
    }
    ~LogCapture() override { sipstack::Log::initialize(sipstack::Log::Type::Cerr, sipstack::LogLevel::Crit, ""); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    bool contains(const std::string& text) const { return count(text) > 0; }
    // How many lines hold the text.
    int count(const std::string& text) const { return testsupport::countLinesHolding(lines(), text); }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    bool operator()(sipstack::LogLevel, const std::string&, const std::string&, const char*, int,
                    const std::string& message, const std::string&) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(message);
        return false;
    }

    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

} // namespace stacktest
