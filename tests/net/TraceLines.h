#pragma once

#include "util/LogHandler.h"
#include "util/TraceFunctor.h"
#include "util/Tracer.h"

#include <mutex>
#include <string>
#include <vector>

namespace nettest {

// Makes a silent default tracer whose lines (as the log callback receives them: the object id,
// ": " and the text) are kept for the test; the previous tracer comes back when it goes.
class TraceLines {
public:
    explicit TraceLines(const std::string& groups = "ALL", const std::string& level = "DEBUG")
        : handler_("net-test", true, false), tracer_(&handler_) {
        tracer_.setSilent(true);
        tracer_.setLogGroupsInclude(groups);
        tracer_.setLogLevel(level);
        clear();
        tracer_.setLogCallback(&keep);
        previous_ = qox::set_default_logger(&tracer_);
    }
    ~TraceLines() {
        qox::set_default_logger(previous_);
        tracer_.setLogCallback(nullptr);
    }
    TraceLines(const TraceLines&) = delete;
    TraceLines& operator=(const TraceLines&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex());
        return kept();
    }
    bool contains(const std::string& text) const {
        for (const std::string& line : lines())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }
    // Where the first line holding the text stands, or -1.
    int indexOf(const std::string& text) const {
        std::vector<std::string> all = lines();
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i].find(text) != std::string::npos)
                return static_cast<int>(i);
        return -1;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex());
        kept().clear();
    }

private:
    static void keep(const char* line) {
        std::lock_guard<std::mutex> lock(mutex());
        kept().emplace_back(line);
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& kept() {
        static std::vector<std::string> lines;
        return lines;
    }

    LogHandler handler_;
    Tracer tracer_;
    Tracer* previous_ = nullptr;
};

} // namespace nettest
