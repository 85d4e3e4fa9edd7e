#include "sipstack/Log.h"

#include "sipstack/ExternalLogger.h"
#include "sipstack/OsipTrace.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>

namespace sipstack {

namespace {

// The level sits in an atomic of its own: every SIPSTACK_LOG reads it, mostly to learn that the
// line is off, and that test must cost no lock. The rest of the setting is read only for lines
// that are on, and one lock keeps it whole: a line sees one logger, one app name and one output.
// The lock is held while the line is written, so once initialize() returns no thread still
// writes to the previous file or calls the previous external logger, and its owner may free it.
struct Setting {
    Log::Type type = Log::Type::Cerr;
    std::string appName;
    ExternalLogger* externalLogger = nullptr;
    std::unique_ptr<std::ofstream> file; // Type::File with a name that could be opened
};

// Until its owner sets the log up, only critical lines reach standard error.
std::atomic<LogLevel> currentLevel{LogLevel::Crit};

std::mutex& settingLock()
{
    static std::mutex lock;
    return lock;
}

Setting& setting()
{
    static Setting current;
    return current;
}

bool takes(LogLevel line, LogLevel limit)
{
    return static_cast<int>(line) <= static_cast<int>(limit) && line != LogLevel::None;
}

std::string levelName(LogLevel level)
{
    switch (level) {
    case LogLevel::None:
        return "NONE";
    case LogLevel::Crit:
        return "CRIT";
    case LogLevel::Err:
        return "ERR";
    case LogLevel::Warning:
        return "WARNING";
    case LogLevel::Info:
        return "INFO";
    case LogLevel::Debug:
        return "DEBUG";
    case LogLevel::Stack:
        return "STACK";
    case LogLevel::Bogus:
        return "BOGUS";
    }
    return std::to_string(static_cast<int>(level));
}

// "2026-12-16 23:20:27.123", local time.
std::string timeStamp()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(text + n, sizeof text - n, ".%03d", static_cast<int>(millis));
    return text;
}

void appendOneLine(std::string& out, const std::string& text)
{
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (byte < 0x20 && c != '\t') {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
}

std::string formatLine(LogLevel level, const char* subsystem, const std::string& appName, const char* file, int line,
                       const std::string& message)
{
    std::string out = timeStamp() + ' ' + levelName(level) + ' ' + subsystem + ' ' + appName + ' ' + file + ':' +
                      std::to_string(line) + " | ";
    appendOneLine(out, message);
    return out;
}

// The build machine's folders say nothing about the line.
const char* baseName(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

std::unique_ptr<std::ofstream> openFile(const std::string& fileName)
{
    auto file = std::make_unique<std::ofstream>(fileName, std::ios::app);
    if (!*file) {
        std::fprintf(stderr, "SIP stack log: cannot open %s: %s\n", fileName.c_str(), std::strerror(errno));
        return nullptr;
    }
    return file;
}

void writeOwn(const Setting& current, const std::string& text)
{
    switch (current.type) {
    case Log::Type::Cout:
        std::fprintf(stdout, "%s\n", text.c_str());
        std::fflush(stdout);
        break;
    case Log::Type::Cerr:
        std::fprintf(stderr, "%s\n", text.c_str());
        break;
    case Log::Type::File:
        if (current.file) {
            *current.file << text << '\n' << std::flush;
        }
        break;
    }
}

} // namespace

void Log::initialize(Type type, LogLevel level, const std::string& appName, ExternalLogger* externalLogger,
                     const std::string& fileName)
{
    std::unique_ptr<std::ofstream> file = type == Type::File && !fileName.empty() ? openFile(fileName) : nullptr;
    {
        std::lock_guard<std::mutex> lock(settingLock());
        Setting& current = setting();
        current.type = type;
        current.appName = appName;
        current.externalLogger = externalLogger;
        current.file.swap(file);
        currentLevel.store(level, std::memory_order_relaxed);
    }
    OsipTrace::followLog();
}

LogLevel Log::level()
{
    return currentLevel.load(std::memory_order_relaxed);
}

bool Log::isLogging(LogLevel level)
{
    return takes(level, Log::level());
}

std::string Log::oneLine(const std::string& text)
{
    std::string out;
    appendOneLine(out, text);
    return out;
}

void Log::log(LogLevel level, const char* subsystem, const char* file, int line, const std::string& message)
{
    std::lock_guard<std::mutex> lock(settingLock());
    // The level may have changed since the caller asked.
    if (!isLogging(level)) {
        return;
    }
    const Setting& current = setting();
    const char* fileName = baseName(file ? file : "");
    const char* part = subsystem ? subsystem : "";
    const std::string text = formatLine(level, part, current.appName, fileName, line, message);
    const bool ownOutput = current.externalLogger == nullptr ||
                           (*current.externalLogger)(level, part, current.appName, fileName, line, message, text);
    if (ownOutput) {
        writeOwn(current, text);
    }
}

} // namespace sipstack
