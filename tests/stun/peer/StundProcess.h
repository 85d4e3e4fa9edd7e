#pragma once

// A real classic STUN server (stund) on 127.0.0.1 with 127.0.0.2 as its second address, for the
// peer tests. It goes with the test, also when the test dies.

#include "net/peer/PeerUtil.h"
#include "support/LoopbackSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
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
    Stund(const std::string& program, int port) : port_(port)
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

    // Waits until the server answers a binding request on 127.0.0.1: it has then bound all its
    // addresses and serves. However busy the machine, a server that runs gets there; one that
    // exited (or hangs for a minute) is reported at once.
    bool waitUntilAnswering()
    {
        int ownPort = 0;
        const int fd = testsupport::bindLoopback(SOCK_DGRAM, ownPort);
        if (fd < 0)
            return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A binding request without attributes; the transaction id needs no randomness here.
        unsigned char request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 's', 't',
                                     'u',  'n',  'd',  '-',  'r',  'e',  'a',  'd',  'y', '?'};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool answered = false;
        while (!answered && running() && std::chrono::steady_clock::now() < deadline) {
            (void)::sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
            timeval wait{0, 200000};
            (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            unsigned char answer[512];
            answered = ::recv(fd, answer, sizeof answer, 0) >= 20 && answer[0] == 0x01 && answer[1] == 0x01;
        }
        ::close(fd);
        return answered;
    }

private:
    // Reaps a server that exited, so that no later signal reaches another process.
    bool running()
    {
        if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) != 0)
            pid_ = -1;
        return pid_ > 0;
    }

    pid_t pid_ = -1;
    int port_ = 0;
};

} // namespace stuntest
