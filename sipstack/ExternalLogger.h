#pragma once

#include "sipstack/LogLevel.h"

#include <string>

namespace sipstack {

// Receives the stack's log lines (and oSIP's) instead of, or besides, the stack's own output.
// Called on whichever thread logs; it must be safe from any thread and must not call the stack.
class ExternalLogger {
public:
    virtual ~ExternalLogger() = default;

    // subsystem names the part of the stack ("TRANSPORT", "TRANSACTION", "OSIP", ...);
    // messageWithHeaders is the line as the stack would write it itself. True when the stack
    // should still write the line to its own output.
    virtual bool operator()(LogLevel level, const std::string& subsystem, const std::string& appName, const char* file,
                            int line, const std::string& message, const std::string& messageWithHeaders) = 0;
};

} // namespace sipstack
