/*
 * Starts a program with fork and execv, gives it a pipe as standard input, and later waits for it
 * or ends it. A positive pid_ means a child not yet collected. It returns to -1 once the child is
 * reaped, so that no later signal can hit an unrelated process that was given the same number.
 */
#include "net/peer/ChildProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace netpeer {

namespace {

// Polls every 10 ms, as waitpid has no time-out of its own. The child is looked at before the
// clock, so even a time-out of 0 checks once.
bool waitForExit(pid_t pid, int timeoutMs, int* status)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        pid_t r = ::waitpid(pid, status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace

ChildProcess::~ChildProcess()
{
    stop();
}

std::string ChildProcess::findProgram(const std::string& name)
{
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    path += ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // With PATH unset the list begins with ":", which gives an empty first entry.
        if (dir.empty())
            continue;
        std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

bool ChildProcess::start(const std::vector<std::string>& argv, const std::string& logFile)
{
    int pipeFds[2];
    // Close-on-exec keeps the write end out of other programs; a copy held there would stop this
    // child from seeing the end of its input.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return false;
    int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return false;
    }
    // Built before the fork, because the child of a threaded process should not allocate memory.
    // The pointers borrow from argv, whose first entry must be a full path, as execv does not
    // search the PATH.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // A program that cannot be executed still counts as started; it shows later as exit status
    // 127.
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(pipeFds[0], 0);
        ::dup2(log, 1);
        ::dup2(log, 2);
        // A peer holds none of the test's descriptors: a death test's parent waits for its
        // pipe to close, and a peer that inherited it kept a crashed test waiting until the
        // peer's own time-out.
        ::close_range(3, ~0U, 0);
        ::setpgid(0, 0);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipeFds[0]);
    ::close(log);
    input_ = pipeFds[1];
    if (pid_ < 0) {
        ::close(input_);
        input_ = -1;
        return false;
    }
    return true;
}

bool ChildProcess::running()
{
    if (pid_ <= 0)
        return false;
    int status = 0;
    // This reaps the child and drops its status, so a later waitExit() returns -1.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

void ChildProcess::writeInput(const std::string& text)
{
    if (input_ < 0)
        return;
    ssize_t ignored = ::write(input_, text.data(), text.size());
    (void)ignored;
}

void ChildProcess::stop()
{
    // Closing the pipe first lets a child that reads its input see the end of it.
    if (input_ >= 0) {
        ::close(input_);
        input_ = -1;
    }
    if (pid_ <= 0)
        return;
    int status = 0;
    ::kill(pid_, SIGTERM);
    if (!waitForExit(pid_, 2000, &status)) {
        ::kill(pid_, SIGKILL);
        // With both waits used up, stop() takes about four seconds at most.
        waitForExit(pid_, 2000, &status);
    }
    pid_ = -1;
}

int ChildProcess::waitExit(int timeoutMs)
{
    if (pid_ <= 0)
        return -1;
    int status = 0;
    if (!waitForExit(pid_, timeoutMs, &status)) {
        stop();
        return -1;
    }
    pid_ = -1;
    // A child ended by a signal has no exit status and also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool runToEnd(const std::vector<std::string>& argv, const std::string& logFile, int timeoutMs)
{
    ChildProcess child;
    if (!child.start(argv, logFile))
        return false;
    return child.waitExit(timeoutMs) == 0;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    // A file that cannot be opened gives an empty string.
    ss << in.rdbuf();
    return ss.str();
}

int openDescriptors(pid_t pid)
{
    int count = 0;
    std::error_code ignored;
    // The error code keeps a vanished process from throwing; it counts as 0. For the calling
    // process itself, the handle used to read the folder is counted too.
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored);
         it != std::filesystem::directory_iterator(); it.increment(ignored))
        ++count;
    return count;
}

} // namespace netpeer
