#pragma once

// Header-only on purpose: every source file in tests/support is built into every test program,
// and not all of them link the log handler and what it needs.

#include "util/LogHandler.h"
#include "util/TraceFunctor.h"
#include "util/Tracer.h"

#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

// Installs a silent default tracer for the given groups and level and keeps its lines as the
// log callback receives them (the object id, ": " and the text, or the text alone); the
// previous tracer comes back when it goes. One at a time: the log callback is process-wide.
class TraceCapture {
public:
    explicit TraceCapture(const std::string& groups = "ALL", const std::string& level = "DEBUG")
        : handler_("capture", true, false), tracer_(&handler_)
    {
        tracer_.setSilent(true);
        tracer_.setLogGroupsInclude(groups);
        tracer_.setLogLevel(level);
        clear();
        tracer_.setLogCallback(&keep);
        previous_ = qox::set_default_logger(&tracer_);
    }

    ~TraceCapture()
    {
        qox::set_default_logger(previous_);
        tracer_.setLogCallback(nullptr);
    }

    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(mutex());
        return kept();
    }

    bool contains(const std::string& text) const { return indexOf(text) >= 0; }

    // Where the first line holding the text stands, or -1.
    int indexOf(const std::string& text) const
    {
        const std::vector<std::string> all = lines();
        for (size_t i = 0; i < all.size(); ++i) {
            if (all[i].find(text) != std::string::npos) return static_cast<int>(i);
        }
        return -1;
    }

    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex());
        kept().clear();
    }

private:
    static void keep(const char* line)
    {
        std::lock_guard<std::mutex> lock(mutex());
        kept().emplace_back(line);
    }
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& kept()
    {
        static std::vector<std::string> lines;
        return lines;
    }

    LogHandler handler_;
    Tracer tracer_;
    Tracer* previous_ = nullptr;
};

} // namespace testsupport
