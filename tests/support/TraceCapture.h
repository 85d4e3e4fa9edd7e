#pragma once

// Header-only on purpose: every source file in tests/support is built into every test program,
// and not all of them link the log handler and what it needs.

#include "support/FailureTail.h"
#include "support/LineSearch.h"
#include "support/TempDir.h"
#include "util/LogHandler.h"
#include "util/TraceFunctor.h"
#include "util/Tracer.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

// Installs a silent default tracer for the given groups and level and keeps its lines as the
// log callback receives them (the object id, ": " and the text, or the text alone); the
// previous tracer comes back when it goes. One at a time: the log callback is process-wide.
class TraceCapture {
public:
    // Code that writes only to a tracer that is not silent (the configuration dump) needs a
    // tracer that also writes a log file; the file goes to a directory of its own.
    enum class Output { CallbackOnly, AlsoLogFile };

    explicit TraceCapture(const std::string& groups = "ALL", const std::string& level = "DEBUG",
                          Output output = Output::CallbackOnly)
        : handler_("capture", true, false),
          tracer_(&handler_)
    {
        if (output == Output::AlsoLogFile) {
            logDir_ = std::make_unique<TempDir>();
            handler_.open(logDir_->str(), "capture", 64000, 4194304);
        } else {
            tracer_.setSilent(true);
        }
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
        if (testing::Test::HasFailure()) {
            std::string log;
            for (const std::string& line : lines())
                log += line + "\n";
            printTailOnFailure("the engine's log", log, 30000);
        }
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
    int indexOf(const std::string& text) const { return indexOfLineHolding(lines(), text); }

    // How many lines hold the text.
    int count(const std::string& text) const { return countLinesHolding(lines(), text); }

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

    std::unique_ptr<TempDir> logDir_; // declared first: the handler closes its file before it goes
    LogHandler handler_;
    Tracer tracer_;
    Tracer* previous_ = nullptr;
};

} // namespace testsupport
