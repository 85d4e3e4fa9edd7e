#pragma once

// What a benchmark reads of this process and of the system while a load runs: the CPU time of
// its threads and the datagrams the system dropped on a UDP socket.

#include <dirent.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace benchmeasures {

// The ids of this process's threads.
inline std::set<int> threadIds()
{
    std::set<int> ids;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] != '.') {
                ids.insert(std::stoi(entry->d_name));
            }
        }
        closedir(tasks);
    }
    return ids;
}

// The CPU time a thread of this process has run, from the scheduler's nanosecond count.
inline double cpuSecondsOfThread(int threadId)
{
    std::ifstream in("/proc/self/task/" + std::to_string(threadId) + "/schedstat");
    unsigned long long runNs = 0;
    in >> runNs;
    return static_cast<double>(runNs) / 1e9;
}

// The datagrams the system dropped for the UDP sockets bound to 127.0.0.1:port (the drops
// column of /proc/net/udp), mostly on a full receive buffer.
inline long udpSocketDrops(int port)
{
    char local[16];
    std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port));
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);
    long drops = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> row{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
        if (row.size() > 1 && row[1] == local) {
            drops += std::stol(row.back());
        }
    }
    return drops;
}

} // namespace benchmeasures
