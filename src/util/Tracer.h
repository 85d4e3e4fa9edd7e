#pragma once

#include <atomic>
#include <string>

class LogHandler;
class TracerImpl;

// The application's log callback: one NUL-terminated line, no newline.
typedef void (*LogCallback)(const char* line);

// The process-wide log callback shared by all tracers (null: none).
extern std::atomic<LogCallback> logCallback;

// Filters trace lines by level and group mask, formats them into fixed columns and hands them to
// the log handler and the log callback.
class Tracer {
public:
    explicit Tracer(LogHandler* handler);
    ~Tracer();
    Tracer(const Tracer&) = delete;
    Tracer& operator=(const Tracer&) = delete;

    bool isOn(int group, int level) const;

    void log(int group, int level, const std::string& cls, const std::string& method, const std::string& text);
    void log(int group, int level, const std::string& cls, const std::string& method, const std::string& id,
             const std::string& text);
    void log(const std::string& cls, const std::string& method, const std::string& text);
    // A raw line: no test, no columns.
    void log(const std::string& line);
    void logId(const std::string& cls, const std::string& method, const std::string& id, const std::string& text);
    void logErr(const std::string& cls, const std::string& method, const std::string& text);
    void logIdErr(const std::string& cls, const std::string& method, const std::string& id, const std::string& text,
                  int err);
    void logf(int group, int level, const std::string& cls, const std::string& method, const std::string& id,
              const char* format, ...) __attribute__((format(printf, 7, 8)));
    // Straight to the log handler, without test or callback.
    void logIndented(const std::string& a, const std::string& b, const std::string& c);

    std::string getError() const;
    std::string getError(int code, bool resolver) const;

    void setLogLevel(const std::string& name);
    std::string getLogLevel() const;
    void setLogGroupsInclude(const std::string& list);
    std::string getLogGroupsInclude() const;
    void setLogGroupsExclude(const std::string& list);
    std::string getLogGroupsExclude() const;
    static int toGroup(const std::string& list);
    static std::string toGroupString(int mask);

    void setSilent(bool silent);
    bool isSilent() const;
    void setLogCallback(LogCallback callback);

private:
    TracerImpl* impl_;
};
