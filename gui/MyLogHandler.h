#pragma once

#include <cstdarg>
#include <memory>
#include <string>

class MyLogHandlerImpl;

// The tray program's own log: numbered lines in vdcgui0.log (the current file) to vdcgui9.log
// (the oldest), written and flushed at once by whichever thread calls. Faults of the log itself
// go to standard output, as do lines logged before a successful open.
class MyLogHandler {
public:
    // The name is kept, not written. Scrambling substitutes the characters of each line's text.
    MyLogHandler(const std::string& name, bool scramble);
    ~MyLogHandler();
    MyLogHandler(const MyLogHandler&) = delete;
    MyLogHandler& operator=(const MyLogHandler&) = delete;

    // Rotates the files in directory (created, one level, when missing) and starts a new current
    // file; false, with the reason on standard output, when that fails.
    bool open(const std::string& directory, int maxSize);
    // One line, cut to 4095 characters; a line that would take the file past the maximum size
    // starts the next file.
    void logf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void vlogf(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
    // Ends the current file with a closing banner giving the reason.
    void close(const std::string& reason);
    void setMaxLogfileSize(int bytes);
    std::string currentFileName() const;

    // Where the program keeps its logs: the data directory's "logs" folder, or, when there is no
    // data directory, a folder of this user's own below the temporary directory, never a folder
    // at the file system's root.
    static std::string directoryFor(const std::string& dataDir);

private:
    std::unique_ptr<MyLogHandlerImpl> impl_;
};
