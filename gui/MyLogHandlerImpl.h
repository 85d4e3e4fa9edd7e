#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

// The state behind MyLogHandler. One lock covers formatting, the roll-over and the write of a
// line, so lines of different threads never interleave and the counters stay consistent.
class MyLogHandlerImpl {
public:
    static constexpr int DEFAULT_MAX_SIZE = 4194304;

    MyLogHandlerImpl(std::string name, bool scramble);
    // Flushes and closes the current file without a closing banner.
    virtual ~MyLogHandlerImpl();
    MyLogHandlerImpl(const MyLogHandlerImpl&) = delete;
    MyLogHandlerImpl& operator=(const MyLogHandlerImpl&) = delete;

    bool open(const std::string& directory, const std::string& baseName);
    void vlogf(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
    void close(const std::string& reason);
    void setMaxLogfileSize(int bytes);
    std::string currentFileName() const;

private:
    static constexpr int LINE_BUFFER = 4096;

    void rotate();
    bool startNewFile();
    bool ensureFile();
    void closeFile(const std::string& reason);
    void writeLine(char* text, int length);

    const std::string name_;
    const bool scramble_;
    mutable std::mutex mutex_;
    std::string directory_;
    std::string baseName_;
    std::string currentPath_;
    FILE* file_ = nullptr;
    int bytesWritten_ = 0;
    int maxSize_ = DEFAULT_MAX_SIZE;
    int lineNumber_ = 1;
    bool open_ = false;
};
