#include "sipstack/OsipTrace.h"

#include "sipstack/Log.h"

#include <osipparser2/osip_port.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace sipstack {

namespace {

constexpr const char* subsystem = "OSIP";
// oSIP's longest lines name a header and its value; longer ones are cut.
constexpr std::size_t maxLine = 2048;

LogLevel levelOf(int osipLevel)
{
    switch (osipLevel) {
    case OSIP_FATAL:
        return LogLevel::Crit;
    case OSIP_BUG:
    case OSIP_ERROR:
        return LogLevel::Err;
    case OSIP_WARNING:
        return LogLevel::Warning;
    case OSIP_INFO1:
    case OSIP_INFO2:
        return LogLevel::Info;
    default:
        return LogLevel::Debug;
    }
}

// oSIP's format and arguments, formatted into a bounded buffer; the text is only ever data.
void forward(const char* file, int line, osip_trace_level_t osipLevel, const char* format, va_list args)
{
    const LogLevel level = levelOf(osipLevel);
    if (format == nullptr || !Log::isLogging(level)) {
        return;
    }
    char text[maxLine];
    const int written = std::vsnprintf(text, sizeof text, format, args);
    if (written < 0) {
        return;
    }
    std::string_view message(text, std::min(static_cast<std::size_t>(written), sizeof text - 1));
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
        message.remove_suffix(1);
    }
    Log::log(level, subsystem, file ? file : "osip", line, std::string(message));
}

// oSIP keeps its per-level switches in a plain table it reads without a lock. Writes are
// serialised here; a reader that sees a stale switch only calls forward(), which asks the log.
std::mutex& tableLock()
{
    static std::mutex lock;
    return lock;
}

bool installed = false; // guarded by tableLock()

void writeTable()
{
    for (int osipLevel = TRACE_LEVEL0; osipLevel < END_TRACE_LEVEL; ++osipLevel) {
        const auto entry = static_cast<osip_trace_level_t>(osipLevel);
        if (Log::isLogging(levelOf(osipLevel))) {
            osip_trace_enable_level(entry);
        } else {
            osip_trace_disable_level(entry);
        }
    }
}

} // namespace

void OsipTrace::install()
{
    std::lock_guard<std::mutex> lock(tableLock());
    osip_trace_initialize_func(END_TRACE_LEVEL, forward);
    installed = true;
    writeTable();
}

void OsipTrace::followLog()
{
    // Before the hook is in, an enabled level would make oSIP print to standard output.
    std::lock_guard<std::mutex> lock(tableLock());
    if (installed) {
        writeTable();
    }
}

} // namespace sipstack
