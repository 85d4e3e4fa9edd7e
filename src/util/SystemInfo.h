#pragma once

#include <string>

// Host and system identification as uname reports it; empty until init() ran.
class SystemInfo {
public:
    static int init();
    static std::string getHostname();
    static std::string getSysname();
    static std::string getRelease();
    static std::string getVersion();
    static std::string getMachine();
    static unsigned getUid();
};
