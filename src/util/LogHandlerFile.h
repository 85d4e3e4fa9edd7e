#pragma once

#include <cstddef>
#include <memory>
#include <string>

// The file a log handler writes: a descriptor and a buffer of its own, so that nothing else in
// the process (the C library's flush at exit among it) ever writes the same bytes. Starts on
// standard error, which it never closes. Used by one thread at a time.
class LogHandlerFile {
public:
    LogHandlerFile();
    // Writes what is buffered and closes.
    ~LogHandlerFile();
    LogHandlerFile(const LogHandlerFile&) = delete;
    LogHandlerFile& operator=(const LogHandlerFile&) = delete;

    // Closes the current file, then creates or truncates path; false (errno set) when that fails.
    bool open(const std::string& path);
    // Writes what is buffered; closes unless it is standard error. No file afterwards.
    void close();
    bool isOpen() const { return descriptor_ >= 0; }

    void write(const char* data, std::size_t length);
    // "%5d " and the line; answers the characters written.
    std::size_t writeNumbered(int number, const char* line, std::size_t length);
    // Hands what is buffered to the system.
    void flush();

private:
    void writeOut(const char* data, std::size_t length);

    int descriptor_;
    bool owned_ = false;
    std::string path_;
    bool failureReported_ = false;
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
};
