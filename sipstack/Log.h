#pragma once

#include "sipstack/LogLevel.h"

#include <string>

namespace sipstack {

class ExternalLogger;

// The stack's log: one process-wide setting of output, level and external logger, read by
// every thread that logs (the stack thread, oSIP's trace hook). initialize() may be called at
// any time from any thread; a line being written meanwhile goes to the old or the new setting.
class Log {
public:
    // Where lines go when no external logger takes them: standard output, standard error, or
    // the file named (none when the name is empty).
    enum class Type { Cout, Cerr, File };

    static void initialize(Type type, LogLevel level, const std::string& appName,
                           ExternalLogger* externalLogger = nullptr, const std::string& fileName = std::string());

    static LogLevel level();
    static bool isLogging(LogLevel level);
    // One line from the stack; the caller has checked isLogging (SIPSTACK_LOG does).
    static void log(LogLevel level, const char* subsystem, const char* file, int line, const std::string& message);
    // The text with line breaks and other control bytes escaped: messages carry text from peers,
    // and a line break in one must not start a forged line in any log it reaches.
    static std::string oneLine(const std::string& text);

    Log() = delete;
};

} // namespace sipstack

// Builds the text only when the line is on.
#define SIPSTACK_LOG(level, subsystem, text)                                                                           \
    do {                                                                                                               \
        if (::sipstack::Log::isLogging(level))                                                                         \
            ::sipstack::Log::log(level, subsystem, __FILE__, __LINE__, (text));                                        \
    } while (0)
