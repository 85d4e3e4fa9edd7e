#pragma once

// A real classic STUN server (stund) on 127.0.0.1 with 127.0.0.2 as its second address, for the
// peer tests. It goes with the test, also when the test dies.

#include "net/peer/PeerUtil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace stuntest {

// A UDP port for a peer to bind later, that no one else takes meanwhile.
inline int freeUdpPort()
{
    return netpeer::freeLoopbackPort(true);
}

inline std::string findStund()
{
    for (const char* path : {"/usr/sbin/stund", "/usr/bin/stund"}) {
        if (::access(path, X_OK) == 0)
            return path;
    }
    return "";
}

class Stund {
public:
    Stund(const std::string& program, int port)
    {
        const std::string portText = std::to_string(port);
        const std::string otherPort = std::to_string(freeUdpPort());
        std::vector<std::string> args = {program, "-h",     "127.0.0.1", "-a",     "127.0.0.2",
                                         "-p",    portText, "-o",        otherPort};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int quiet = ::open("/dev/null", O_WRONLY);
            ::dup2(quiet, STDOUT_FILENO);
            ::dup2(quiet, STDERR_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~Stund()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Stund(const Stund&) = delete;
    Stund& operator=(const Stund&) = delete;

    bool started() const { return pid_ > 0; }

    // Waits (a few seconds at most) until the server holds its port on 127.0.0.1.
    static bool waitUntilBound(int port)
    {
        for (int attempt = 0; attempt < 300; ++attempt) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0;
            ::close(fd);
            if (taken) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    pid_t pid_ = -1;
};

} // namespace stuntest
