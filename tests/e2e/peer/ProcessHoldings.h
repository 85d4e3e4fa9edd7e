#pragma once

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace e2epeer {

// What this process holds of the system: its open descriptors and the UDP and TCP ports its
// sockets are bound to ("udp 127.0.0.1:5060"; a TCP connection counts with its local port).
struct ProcessHoldings {
    int descriptors = 0;
    std::vector<std::string> ports;

    static ProcessHoldings now()
    {
        ProcessHoldings held;
        std::vector<std::string> socketInodes;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ignored)) {
            ++held.descriptors;
            const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
            if (target.rfind("socket:[", 0) == 0)
                socketInodes.push_back(target.substr(8, target.size() - 9));
        }
        const std::map<std::string, std::string> bound = boundPortsByInode();
        for (const std::string& inode : socketInodes) {
            const auto port = bound.find(inode);
            if (port != bound.end())
                held.ports.push_back(port->second);
        }
        std::sort(held.ports.begin(), held.ports.end());
        return held;
    }

    bool noMoreThan(const ProcessHoldings& other) const
    {
        return descriptors <= other.descriptors && ports.size() <= other.ports.size();
    }

    std::string text() const
    {
        std::string all = std::to_string(descriptors) + " descriptors, " + std::to_string(ports.size()) + " ports:";
        for (const std::string& port : ports)
            all += " " + port;
        return all;
    }

private:
    // /proc/net/{udp,tcp}[6]: "sl local_address rem_address st ... uid timeout inode", addresses
    // in hex ("0100007F:13C4"). A port of 0 is not bound.
    static std::map<std::string, std::string> boundPortsByInode()
    {
        std::map<std::string, std::string> bound;
        for (const char* table : {"udp", "udp6", "tcp", "tcp6"}) {
            std::ifstream in(std::string("/proc/net/") + table);
            std::string line;
            std::getline(in, line); // the column names
            while (std::getline(in, line)) {
                std::istringstream fields(line);
                std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
                fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
                const std::size_t colon = local.find(':');
                if (colon == std::string::npos || inode.empty() || inode == "0")
                    continue;
                const unsigned long port = std::stoul(local.substr(colon + 1), nullptr, 16);
                if (port != 0)
                    bound[inode] = std::string(table) + " " + readable(local.substr(0, colon)) + ":" +
                                   std::to_string(port);
            }
        }
        return bound;
    }

    // An IPv4 address as the kernel prints it (little-endian hex); an IPv6 one is left as it is.
    static std::string readable(const std::string& hex)
    {
        if (hex.size() != 8)
            return hex;
        const unsigned long value = std::stoul(hex, nullptr, 16);
        char text[16];
        std::snprintf(text, sizeof text, "%lu.%lu.%lu.%lu", value & 0xff, (value >> 8) & 0xff, (value >> 16) & 0xff,
                      (value >> 24) & 0xff);
        return text;
    }
};

} // namespace e2epeer
