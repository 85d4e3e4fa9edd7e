#include "sip/LogAdapter.h"

#include "sipstack/Log.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

using sipstack::LogLevel;

const char* const LogAdapter::CLASSNAME = "sipstack";

LogAdapter logAdapter;

bool LogAdapter::operator()(LogLevel level, const std::string&, const std::string&, const char* file, int line,
                            const std::string& message, const std::string&)
{
    VDC_TRACE(TGroup::SIP, tracerLevelFor(level), std::string(file ? file : "") + ":" + std::to_string(line),
              sipstack::Log::oneLine(message));
    return false;
}

int LogAdapter::tracerLevelFor(LogLevel level)
{
    switch (level) {
    case LogLevel::Warning:
        return TLevel::WARNING;
    case LogLevel::Crit:
    case LogLevel::Err:
        return TLevel::SEVERE;
    case LogLevel::Info:
        return TLevel::INFO;
    default:
        return TLevel::DEBUG;
    }
}

// The stack builds no text for a line under its level: at the default MAIN its Info and Debug
// lines, which the tracer would drop, cost nothing.
LogLevel LogAdapter::stackLevelFor(const std::string& tracerLevelName)
{
    switch (TLevel::convert(tracerLevelName)) {
    case TLevel::DEBUG:
    case TLevel::INFO:
        return LogLevel::Info;
    case TLevel::MAIN:
    case TLevel::WARNING:
        return LogLevel::Warning;
    case TLevel::SEVERE:
        return LogLevel::Crit;
    case TLevel::OFF:
        return LogLevel::None;
    default:
        return LogLevel::Crit;
    }
}
