#pragma once

#include <cstdarg>
#include <string>

class LogHandlerImpl;
class Reactor;

// A numbered, size-rotated set of log files (base name + index + ".log", index 0 being the one
// written). Lines are written by a low-priority logger thread fed through a byte-bounded queue,
// or, in synchronous mode, by the calling thread under a lock.
class LogHandler {
public:
    LogHandler(const std::string& name, bool syncLogging, bool scramble);
    ~LogHandler();
    LogHandler(const LogHandler&) = delete;
    LogHandler& operator=(const LogHandler&) = delete;

    void setSyncLogging(bool sync);
    void setLogQueueSize(int bytes);
    void setMaxLogfileSize(int bytes);
    // Keeps files 0 .. n-1 (n >= 2); 1 keeps two files, 0 keeps one.
    void setFilesToKeep(int n);
    void setPrintToScreen(bool on);
    void setUseSyslog(bool on);
    void setSilent(bool silent);

    // Rotates the existing files and starts a new file 0 in dir; starts the logger thread.
    bool open(const std::string& dir, const std::string& name, int queueSize, int maxSize);
    // No-file mode: nothing is created, rotated or written.
    bool open(int queueSize, bool useSyslog);

    const char* logFilename() const;

    // In asynchronous file mode, starts the handler's own periodic 10-second flush timer on the
    // reactor; the handler deletes it when it goes, so it must go before the reactor does.
    void startFlushTimer(Reactor*& reactor);
    // Asks the logger thread to flush its file; posts a request and returns at once.
    void requestFlush();
    // Asks the logger thread to rotate now. False when nothing rotates: no file, or synchronous
    // mode, which has no logger thread.
    bool newLog();

    void logf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void vlogf(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
    // Copies a text file into the log between start and end marker lines.
    bool log_file(const char* path, const char* title);

private:
    LogHandlerImpl* impl_;
};
