/*
 * Turns trace calls into lines for a log handler and an application callback. The column-style log
 * calls end in logf, which tests level and group and then has TracerImpl::write format the message
 * once for both receivers. Raw and indented lines go round that test. The filter settings are
 * atomics, so they can be changed while other threads trace, and the callback is one global shared
 * by all tracers.
 */
#include "util/Tracer.h"

#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "thread/Thread.h"
#include "thread/TimerUtil.h"
#include "util/LogHandler.h"
#include "util/StringUtil.h"
#include "util/TGroup.h"
#include "util/TLevel.h"

std::atomic<LogCallback> logCallback{nullptr};

namespace {
constexpr int kAllGroups = TGroup::ALL;
constexpr size_t kTextSize = 4096;
// Leaves room for the terminator: the formatting calls get kMaxText + 1 = 4095 bytes as their
// limit, within the 4096 of the buffer.
constexpr size_t kMaxText = kTextSize - 2; // prefix and message together

struct TimeStamp {
    char text[64];
};

// "%Y-%m-%d %H:%M:%S.mmm" of the current local time, in the caller's storage.
TimeStamp currentTimeStamp()
{
    TimeStamp stamp{};
    TimeValue now = TimerUtil::gettimeofday();
    time_t seconds = now.sec();
    struct tm local {};
    localtime_r(&seconds, &local);
    size_t n = std::strftime(stamp.text, sizeof stamp.text, "%Y-%m-%d %H:%M:%S", &local);
    // Milliseconds are cut, not rounded, and padded to three digits: 7250 microseconds give
    // ".007".
    std::snprintf(stamp.text + n, sizeof stamp.text - n, ".%3.3ld", now.usec() / 1000);
    return stamp;
}

unsigned long currentThreadNumber()
{
    return static_cast<unsigned long>(Thread::getCurrentThreadId());
}
} // namespace

class TracerImpl {
public:
    explicit TracerImpl(LogHandler* handler) : handler_(handler) {}

    bool isOn(int group, int level) const
    {
        // A level equal to the minimum passes. The group must pass as well, and as the mask starts
        // at 0, a new tracer lets no group through until the groups are set.
        if (minLevel_.load(std::memory_order_relaxed) > level)
            return false;
        return (mask_.load(std::memory_order_relaxed) & group) != 0;
    }

    void write(int group, const std::string& cls, const std::string& method, const std::string& id, const char* format,
               va_list args)
    {
        char text[kTextSize];
        // Loaded once, so the decision to add the prefix and the later call use the same callback
        // even if another thread replaces it meanwhile.
        LogCallback callback = logCallback.load(std::memory_order_acquire);
        size_t prefixLength = 0;
        // The callback has no id column, so the id goes in front of its text: "conn1" gives the 7
        // characters "conn1: ". The handler line skips them through text + prefixLength, because
        // it prints the id in a column of its own.
        if (callback != nullptr && !id.empty()) {
            int n = std::snprintf(text, kMaxText + 1, "%s: ", id.c_str());
            // snprintf answers the length it would have needed. For an id of 5000 characters that
            // is 5002, which is cut to 4094 so that the message is written inside the buffer, here
            // as an empty text.
            prefixLength = std::min(static_cast<size_t>(n), kMaxText);
        }
        std::vsnprintf(text + prefixLength, kMaxText + 1 - prefixLength, format, args);
        TimeStamp stamp = currentTimeStamp();
        if (callback != nullptr)
            callback(text);
        // Silence stops the handler alone; the callback has already had the line.
        if (silent_.load(std::memory_order_relaxed) || handler_ == nullptr)
            return;
        std::string groupName = TGroup::convert(group);
        // The class column is both padded and cut to 25 characters; the other columns are padded
        // but can grow and push the rest to the right.
        handler_->logf("%-11s%-25.25s %-20s%-20s %-74s, tid=%lu, %s\n", groupName.c_str(), cls.c_str(), method.c_str(),
                       id.c_str(), text + prefixLength, currentThreadNumber(), stamp.text);
    }

    void writeRaw(const std::string& line)
    {
        // The line is passed on whole, without the length limit that write has.
        if (LogCallback callback = logCallback.load(std::memory_order_acquire))
            callback(line.c_str());
        if (!silent_.load(std::memory_order_relaxed) && handler_ != nullptr) {
            handler_->logf("%s\n", line.c_str());
        }
    }

    // Does not look at silent_; the handler learns of silence through Tracer::setSilent.
    void writeIndented(const std::string& a, const std::string& b, const std::string& c)
    {
        if (handler_ == nullptr)
            return;
        TimeStamp stamp = currentTimeStamp();
        handler_->logf("%-30s%-30s%-80s, tid=%lu, %s\n", a.c_str(), b.c_str(), c.c_str(), currentThreadNumber(),
                       stamp.text);
    }

    // Not owned: nothing here deletes it, so it must outlive the tracer. It may be null, in which
    // case just the callback receives lines.
    LogHandler* handler_;
    std::atomic<int> minLevel_{TLevel::MAIN};
    std::atomic<int> mask_{0};
    std::atomic<bool> silent_{false};
    std::string include_;
    std::string exclude_;
};

Tracer::Tracer(LogHandler* handler) : impl_(new TracerImpl(handler)) {}

Tracer::~Tracer()
{
    delete impl_;
}

bool Tracer::isOn(int group, int level) const
{
    return impl_->isOn(group, level);
}

void Tracer::log(int group, int level, const std::string& cls, const std::string& method, const std::string& text)
{
    // The text travels as an argument of "%s", so percent signs in it are printed and not taken as
    // conversions.
    logf(group, level, cls, method, std::string(), "%s", text.c_str());
}

void Tracer::log(int group, int level, const std::string& cls, const std::string& method, const std::string& id,
                 const std::string& text)
{
    logf(group, level, cls, method, id, "%s", text.c_str());
}

void Tracer::log(const std::string& cls, const std::string& method, const std::string& text)
{
    logf(TGroup::NONE, TLevel::SEVERE, cls, method, std::string(), "%s", text.c_str());
}

void Tracer::log(const std::string& line)
{
    impl_->writeRaw(line);
}

void Tracer::logId(const std::string& cls, const std::string& method, const std::string& id, const std::string& text)
{
    logf(TGroup::NONE, TLevel::SEVERE, cls, method, id, "%s", text.c_str());
}

void Tracer::logErr(const std::string& cls, const std::string& method, const std::string& text)
{
    // errno first: building the text may change it.
    std::string error = getError();
    // The description follows the text directly, so the text has to end with its own separator.
    logf(TGroup::NONE, TLevel::SEVERE, cls, method, std::string(), "%s%s", text.c_str(), error.c_str());
}

// Takes the error number from the caller, for cases where errno may have changed since the
// failure.
void Tracer::logIdErr(const std::string& cls, const std::string& method, const std::string& id, const std::string& text,
                      int err)
{
    logf(TGroup::NONE, TLevel::SEVERE, cls, method, id, "%s%s", text.c_str(), getError(err, false).c_str());
}

void Tracer::logf(int group, int level, const std::string& cls, const std::string& method, const std::string& id,
                  const char* format, ...)
{
    // Tested before any formatting, so a suppressed line costs little more than two atomic loads.
    if (!impl_->isOn(group, level))
        return;
    va_list args;
    va_start(args, format);
    impl_->write(group, cls, method, id, format, args);
    va_end(args);
}

void Tracer::logIndented(const std::string& a, const std::string& b, const std::string& c)
{
    impl_->writeIndented(a, b, c);
}

std::string Tracer::getError() const
{
    return getError(errno, false);
}

std::string Tracer::getError(int code, bool resolver) const
{
    // Negative and resolver codes are not errno values, and looking them up would give an
    // unrelated description. They get the number instead: code -2 gives "<unknown error> = -2".
    if (!resolver && code >= 0) {
        if (const char* description = strerrordesc_np(code))
            return description;
    }
    return "<unknown error> = " + std::to_string(code);
}

void Tracer::setLogLevel(const std::string& name)
{
    // Stored first, so the announcement below is itself judged by the new level and is dropped
    // when the minimum lies above INFO.
    impl_->minLevel_.store(TLevel::convert(name), std::memory_order_relaxed);
    log(TGroup::UTIL, TLevel::INFO, "Trace", "setLogLevel", "Got new logLevel " + name);
}

std::string Tracer::getLogLevel() const
{
    return TLevel::convert(impl_->minLevel_.load(std::memory_order_relaxed));
}

// Replaces the whole selection, including one made by setLogGroupsExclude; the later call wins.
// The caller's text is kept as given and the exclude text is derived from the complement. An empty
// list switches all groups off.
void Tracer::setLogGroupsInclude(const std::string& list)
{
    int groups = toGroup(list);
    impl_->include_ = list;
    impl_->mask_.store(groups & kAllGroups, std::memory_order_relaxed);
    impl_->exclude_ = toGroupString(~groups & kAllGroups);
}

std::string Tracer::getLogGroupsInclude() const
{
    return impl_->include_;
}

// The mirror image of setLogGroupsInclude. With groups 1, 2 and 4, excluding 2 would leave mask 5.
// An empty list excludes nothing and so switches all groups on.
void Tracer::setLogGroupsExclude(const std::string& list)
{
    int mask = ~toGroup(list) & kAllGroups;
    impl_->exclude_ = list;
    impl_->mask_.store(mask, std::memory_order_relaxed);
    impl_->include_ = toGroupString(mask);
}

std::string Tracer::getLogGroupsExclude() const
{
    return impl_->exclude_;
}

int Tracer::toGroup(const std::string& list)
{
    if (list.empty())
        return 0;
    std::vector<std::string> pieces;
    StringUtil::split(list, ",", &pieces);
    int mask = 0;
    for (const std::string& piece : pieces)
        mask |= TGroup::convert(piece);
    return mask;
}

std::string Tracer::toGroupString(int mask)
{
    std::string names;
    // Names come out in bit order, whatever order the mask was built in.
    for (int bit = 1; bit < kAllGroups; bit <<= 1) {
        if ((mask & bit) == 0)
            continue;
        if (!names.empty())
            names += ",";
        names += TGroup::convert(bit);
    }
    return names;
}

void Tracer::setSilent(bool silent)
{
    impl_->silent_.store(silent, std::memory_order_relaxed);
    // The handler is told too, since writeIndented reaches it without testing silent_.
    if (impl_->handler_ != nullptr)
        impl_->handler_->setSilent(silent);
}

bool Tracer::isSilent() const
{
    return impl_->silent_.load(std::memory_order_relaxed);
}

void Tracer::setLogCallback(LogCallback callback)
{
    // Takes effect for every tracer, not just this one.
    logCallback.store(callback, std::memory_order_release);
}
