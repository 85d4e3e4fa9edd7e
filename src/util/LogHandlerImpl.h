#pragma once

#include <atomic>
#include <cstdarg>
#include <memory>
#include <string>

#include "thread/Mutex.h"
#include "thread/Runnable.h"
#include "util/LogHandlerFile.h"
#include "util/TimeoutListener.h"

class MessageBlock;
class MessageQueue;
class Reactor;
class Thread;
class Timer;

// The work behind LogHandler. In asynchronous mode the file, the line number and the byte count
// belong to the logger thread alone; callers only touch its queue.
class LogHandlerImpl : public TimeoutListener, public Runnable {
public:
    LogHandlerImpl(const std::string& name, bool syncLogging, bool scramble);
    ~LogHandlerImpl() override;

    void setSyncLogging(bool sync);
    void setLogQueueSize(int bytes);
    void setMaxLogfileSize(int bytes) { maxSize_ = bytes; }
    void setFilesToKeep(int n) { highestIndex_ = n >= 2 ? n - 1 : n; }
    void setPrintToScreen(bool on) { printToScreen_ = on; }
    void setUseSyslog(bool on) { noFile_ = on; }
    void setSilent(bool silent) { silent_ = silent; }

    bool open(const std::string& dir, const std::string& name, int queueSize, int maxSize);
    bool open(int queueSize, bool useSyslog);
    const char* logFilename() const { return currentPath_.c_str(); }

    void startFlushTimer(Reactor* reactor);
    void requestFlush();
    bool newLog();

    void vlogf(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
    void logf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool log_file(const char* path, const char* title);

    // The flush timer's expiry, on the reactor's thread.
    void onTimeout(const void* arg) override;
    void run(Thread* thread) override;

    // Writes what was queued before, closes the file and waits for the logger thread to end.
    // Called once, through LogHandlerExitHook, by the destructor or at the process's exit.
    void stopLoggerThread();

private:
    bool asynchronous() const { return !sync_ && loggerThread_ != nullptr; }
    MessageQueue* queue() const;
    void writeOwnLine(const char* cls, const char* method, const char* message);
    void writeOwnLine(const char* cls, const char* method, const char* id, const char* message);

    void enqueueLine(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
    void enqueueDropNotice(bool waitForRoom);
    void writeLateDropNotice();
    MessageBlock* dropNotice(unsigned long dropped);
    bool postEvent(unsigned int subevent, bool waitForRoom);
    void writeDirect(const char* format, va_list args) __attribute__((format(printf, 2, 0)));

    unsigned long wakeBytes() const;
    bool handleChain(MessageBlock* chain);
    void dispose(MessageBlock* block);
    bool handle(MessageBlock* block);
    void writeBlock(MessageBlock* block);
    void writeLine(char* line, std::size_t length);
    void rotateNow(const char* reason);
    void flushFile();

    std::string pathOf(int index) const;
    void rotate();
    bool spawnNewLogFile();
    void close(const char* reason);
    void stopFlushTimer();

    std::string name_;
    std::string directory_;
    std::string baseName_;
    std::string currentPath_;
    LogHandlerFile file_; // standard error until open
    bool sync_;
    bool noFile_ = false;
    std::atomic<bool> printToScreen_{false};
    Thread* loggerThread_ = nullptr;
    std::unique_ptr<Timer> flushTimer_;
    unsigned long bytesInFile_ = 0;
    int queueSize_ = 64000;
    int maxSize_ = 4194304;
    int highestIndex_ = 9;
    bool scramble_;
    int lineNumber_ = 1;
    std::atomic<bool> silent_{false};
    std::atomic<unsigned long> droppedLines_{0};
    Mutex lock_;
};
