#pragma once

#include "support/TempDir.h"

#include <memory>
#include <string>
#include <vector>

class LogHandler;
class Tracer;

// Installs a default tracer that passes every line, of every group and level, to a callback
// that keeps it, so that a test can look at what the code under test logged. One at a time.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::vector<std::string>& lines() const;
    // True when some line holds the text.
    bool contains(const std::string& text) const;
    // The lines starting with the first one that begins with the text.
    std::vector<std::string> linesFrom(const std::string& start) const;
    void clear();

private:
    testsupport::TempDir logDir;
    std::unique_ptr<LogHandler> handler;
    std::unique_ptr<Tracer> tracer;
};
