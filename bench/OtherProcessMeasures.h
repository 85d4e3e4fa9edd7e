#pragma once

// What a benchmark reads of another process it started (an engine daemon, a test peer) while a
// load runs: the CPU time of one of its threads, its memory and its descriptors.

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace benchmeasures {

// The CPU time a thread of that process has run, from the scheduler's nanosecond count; 0 once
// it has gone.
inline double cpuSecondsOfThreadIn(pid_t process, pid_t thread)
{
    std::ifstream in("/proc/" + std::to_string(process) + "/task/" + std::to_string(thread) + "/schedstat");
    unsigned long long runNs = 0;
    in >> runNs;
    return static_cast<double>(runNs) / 1e9;
}

// The time that thread was ready to run but waited for a core (the machine being busy).
inline double waitSecondsOfThreadIn(pid_t process, pid_t thread)
{
    std::ifstream in("/proc/" + std::to_string(process) + "/task/" + std::to_string(thread) + "/schedstat");
    unsigned long long runNs = 0;
    unsigned long long waitNs = 0;
    in >> runNs >> waitNs;
    return static_cast<double>(waitNs) / 1e9;
}

// The first thread of that process with that name (its comm); -1 when none has it.
inline pid_t threadNamed(pid_t process, const std::string& name)
{
    const std::string tasks = "/proc/" + std::to_string(process) + "/task";
    pid_t found = -1;
    if (DIR* dir = opendir(tasks.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            std::ifstream comm(tasks + "/" + entry->d_name + "/comm");
            std::string threadName;
            std::getline(comm, threadName);
            if (threadName == name) {
                found = static_cast<pid_t>(std::atoi(entry->d_name));
                break;
            }
        }
        closedir(dir);
    }
    return found;
}

// A "Name: value kB" line of /proc/PID/status (VmRSS, RssAnon, VmHWM...), in kB; -1 without it.
inline long statusKb(pid_t process, const std::string& name)
{
    std::ifstream in("/proc/" + std::to_string(process) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, name.size() + 1, name + ":") == 0)
            return std::atol(line.c_str() + name.size() + 1);
    }
    return -1;
}

// The descriptors the process has open.
inline int openDescriptors(pid_t process)
{
    const std::string fds = "/proc/" + std::to_string(process) + "/fd";
    int count = 0;
    if (DIR* dir = opendir(fds.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.')
                ++count;
        }
        closedir(dir);
    }
    return count;
}

// The process's soft limit on open descriptors (RLIMIT_NOFILE); -1 when unreadable.
inline long descriptorLimit(pid_t process)
{
    std::ifstream in("/proc/" + std::to_string(process) + "/limits");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Max open files", 0) == 0) {
            std::istringstream fields(line.substr(14));
            std::string soft;
            fields >> soft;
            return soft == "unlimited" ? -1 : std::atol(soft.c_str());
        }
    }
    return -1;
}

// A child of this process whose command line holds that text (a peer's script name); -1: none.
inline pid_t childRunning(const std::string& commandText)
{
    const std::string parent = std::to_string(::getpid());
    pid_t found = -1;
    if (DIR* processes = opendir("/proc")) {
        while (const dirent* entry = readdir(processes)) {
            const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
            if (pid <= 0)
                continue;
            std::ifstream status("/proc/" + std::to_string(pid) + "/status");
            std::string line;
            std::string ppid;
            while (std::getline(status, line) && ppid.empty())
                if (line.rfind("PPid:", 0) == 0)
                    ppid = line.substr(line.find_first_not_of(" \t", 5));
            std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
            const std::string command((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
            if (ppid == parent && command.find(commandText) != std::string::npos) {
                found = pid;
                break;
            }
        }
        closedir(processes);
    }
    return found;
}

} // namespace benchmeasures
