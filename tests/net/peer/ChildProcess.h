#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace netpeer {

// A peer program run as a child of the test: argument vector, no shell. Its standard output and
// error go to one log file; its standard input is a pipe the test may write to.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The full path of a program found on the PATH (or in the sbin folders), or "" when missing.
    static std::string findProgram(const std::string& name);

    bool start(const std::vector<std::string>& argv, const std::string& logFile);
    bool running();
    void writeInput(const std::string& text);
    // Ends the child (SIGTERM, then SIGKILL after a grace time) and reaps it.
    void stop();
    // Waits for the child to exit by itself; its exit status, or -1 when it had to be killed.
    int waitExit(int timeoutMs);
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int input_ = -1;
};

// Runs a program to its end (bounded by the time-out); true when it exited with status 0.
bool runToEnd(const std::vector<std::string>& argv, const std::string& logFile, int timeoutMs = 20000);

std::string readFile(const std::string& path);

// How many descriptors the process holds open now.
int openDescriptors(pid_t pid);

} // namespace netpeer
