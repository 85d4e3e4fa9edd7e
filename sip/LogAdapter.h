#pragma once

#include "sipstack/ExternalLogger.h"
#include "sipstack/LogLevel.h"

#include <string>

// Writes the SIP stack's log lines into the tracer, in group SIP, instead of the stack's own
// output. Safe from any thread: the tracer is.
class LogAdapter : public sipstack::ExternalLogger {
public:
    // The class column of every line: the lines come from the stack, not from this class.
    static const char* const CLASSNAME;

    // One tracer line, the method column being file:line. False: the stack writes nothing itself.
    bool operator()(sipstack::LogLevel level, const std::string& subsystem, const std::string& appName,
                    const char* file, int line, const std::string& message,
                    const std::string& messageWithHeaders) override;

    // The tracer level a stack line is written at.
    static int tracerLevelFor(sipstack::LogLevel level);
    // The stack's level that matches the tracer's minimum level name (DEBUG, INFO, ...): the stack
    // then hands on what the tracer may write and formats nothing it would drop.
    static sipstack::LogLevel stackLevelFor(const std::string& tracerLevelName);
};

// The one adapter the proxy hands the stack; it lives as long as the process.
extern LogAdapter logAdapter;
