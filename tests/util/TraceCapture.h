/*
 * Lets a test read the trace messages that the code under test writes. The constructor sets up its
 * own Tracer, empties the line buffer, registers collect and makes the tracer the default; the
 * destructor undoes this. The callback receives only the text and no context pointer, so buffer
 * and mutex are static and shared by all instances: a second capture clears the lines of the
 * first.
 */
#pragma once

#include "util/LogHandler.h"
#include "util/TraceFunctor.h"
#include "util/Tracer.h"

#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

// Installs a silent default tracer for the given groups and level whose lines (message texts,
// as the log callback receives them) are collected; removes it again when destroyed.
class TraceCapture {
public:
    TraceCapture(const std::string& groups, const std::string& level)
        : handler_("capture", true, false), tracer_(&handler_)
    {
        tracer_.setLogGroupsInclude(groups);
        tracer_.setLogLevel(level);
        tracer_.setSilent(true);
        {
            std::lock_guard<std::mutex> lock(mutex());
            lines().clear();
        }
        tracer_.setLogCallback(&collect);
        previous_ = qox::set_default_logger(&tracer_);
    }

    ~TraceCapture()
    {
        // Restores the earlier default first, so that new trace calls no longer reach tracer_ when
        // its callback goes.
        qox::set_default_logger(previous_);
        tracer_.setLogCallback(nullptr);
    }

    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    std::vector<std::string> taken() const
    {
        // Returns a copy made under the lock, so callers can walk through it while other threads
        // go on tracing.
        std::lock_guard<std::mutex> lock(mutex());
        return lines();
    }

    bool contains(const std::string& text) const
    {
        for (const std::string& line : taken()) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

private:
    static void collect(const char* line)
    {
        std::lock_guard<std::mutex> lock(mutex());
        lines().emplace_back(line);
    }
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines()
    {
        static std::vector<std::string> l;
        return l;
    }

    // Declared before tracer_, which holds its address and must be destroyed first.
    LogHandler handler_;
    Tracer tracer_;
    Tracer* previous_ = nullptr;
};

} // namespace testsupport
