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

inline std::vector<std::string> statFields(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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

// netstat -su's "receive buffer errors": every UDP socket of the system.
inline long systemReceiveBufferErrors()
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
            if (name == "RcvbufErrors") {
                return std::stol(value);
            }
        }
    }
    return 0;
}

} // namespace benchmeasures
