/*
 * Collects log lines in one file-wide vector: the constructor makes its own tracer the default
 * logger and registers a callback that appends each line, and the queries search that vector. A
 * second instance alive at the same time would clear and mix the lines of the first.
 */
#include "LogCapture.h"

#include "util/LogHandler.h"
#include "util/TraceFunctor.h"
#include "util/Tracer.h"

#include <algorithm>

namespace {

std::vector<std::string> captured;

void keep(const char* line)
{
    captured.emplace_back(line);
}

} // namespace

LogCapture::LogCapture()
    : handler(std::make_unique<LogHandler>("test", true, false)),
      tracer(std::make_unique<Tracer>(handler.get()))
{
    captured.clear();
    // A real log file keeps the lines off the test output.
    handler->open(logDir.str(), "test", 64000, 4194304);
    tracer->setLogGroupsInclude("ALL");
    tracer->setLogLevel("DEBUG");
    tracer->setLogCallback(&keep);
    qox::set_default_logger(tracer.get());
    // Drops whatever the set-up itself traced, so that a test starts with an empty capture.
    captured.clear();
}

LogCapture::~LogCapture()
{
    // Uninstalled before it is destroyed, so that no trace call reaches a dead tracer; the tracer
    // goes before the handler whose pointer it holds.
    qox::set_default_logger(nullptr);
    tracer->setLogCallback(nullptr);
    tracer.reset();
    handler.reset();
    captured.clear();
}

const std::vector<std::string>& LogCapture::lines() const
{
    return captured;
}

bool LogCapture::contains(const std::string& text) const
{
    return std::any_of(captured.begin(), captured.end(),
                       [&text](const std::string& line) { return line.find(text) != std::string::npos; });
}

std::vector<std::string> LogCapture::linesFrom(const std::string& start) const
{
    auto first = std::find_if(captured.begin(), captured.end(),
                              [&start](const std::string& line) { return line.rfind(start, 0) == 0; });
    // Without a match first equals end(), and the result is empty.
    return std::vector<std::string>(first, captured.end());
}

void LogCapture::clear()
{
    captured.clear();
}
