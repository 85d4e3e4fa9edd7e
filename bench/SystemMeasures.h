#pragma once

// What a benchmark reads of another process and of the whole system while a load runs.

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace benchmeasures {

// None when the process has gone, even while it is being read (reading a file of /proc whose
// process has just ended fails, and the stream buffer's iterator throws on that).
inline std::vector<std::string> statFields(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    try {
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        return {};
    }
    const std::size_t afterName = text.rfind(')');
    if (afterName == std::string::npos) {
        return {};
    }
    std::istringstream rest(text.substr(afterName + 2));
    return {std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
}

// The CPU time of a process and its children that still run (user and system).
inline double cpuSecondsOfProcessTree(pid_t root)
{
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    double seconds = 0;
    if (DIR* processes = opendir("/proc")) {
        while (const dirent* entry = readdir(processes)) {
            const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
            if (pid <= 0) {
                continue;
            }
            // After the name: state, ppid, ... utime is field 14 and stime 15 of the whole line.
            const std::vector<std::string> fields = statFields(pid);
            if (fields.size() > 12 && (pid == root || std::stoi(fields[1]) == root)) {
                seconds += (std::stod(fields[11]) + std::stod(fields[12])) / tick;
            }
        }
        closedir(processes);
    }
    return seconds;
}

// A counter of the Udp lines of /proc/net/snmp (what netstat -su shows): every UDP socket of the
// system; 0 when it is missing.
inline long systemUdpCounter(const std::string& wanted)
{
    std::ifstream in("/proc/net/snmp");
    std::string names;
    std::string values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("Udp:", 0) != 0) {
            continue;
        }
        std::istringstream n(names);
        std::istringstream v(values);
        std::string name;
        std::string value;
        while (n >> name && v >> value) {
            if (name == wanted) {
                return std::stol(value);
            }
        }
    }
    return 0;
}

// The proportional resident memory of a process and its children that still run (the Pss of
// /proc/PID/smaps_rollup, shared pages split among the processes that map them), in kB.
inline long proportionalKbOfProcessTree(pid_t root)
{
    long kb = 0;
    if (DIR* processes = opendir("/proc")) {
        while (const dirent* entry = readdir(processes)) {
            const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
            const std::vector<std::string> fields = pid > 0 ? statFields(pid) : std::vector<std::string>{};
            if (fields.size() < 2 || (pid != root && std::stoi(fields[1]) != root)) {
                continue;
            }
            std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
            std::string line;
            while (std::getline(in, line)) {
                if (line.rfind("Pss:", 0) == 0) {
                    kb += std::atol(line.c_str() + 4);
                    break;
                }
            }
        }
        closedir(processes);
    }
    return kb;
}

// netstat -su's "receive buffer errors".
inline long systemReceiveBufferErrors()
{
    return systemUdpCounter("RcvbufErrors");
}

// netstat -su's "packet receive errors": the datagrams the kernel dropped on receipt, for a full
// receive buffer (the above) or any other reason.
inline long systemUdpInErrors()
{
    return systemUdpCounter("InErrors");
}

// The load average of the last minute (/proc/loadavg's first figure); -1 when unreadable.
inline double loadAverage()
{
    std::ifstream in("/proc/loadavg");
    double oneMinute = -1;
    in >> oneMinute;
    return oneMinute;
}

} // namespace benchmeasures
