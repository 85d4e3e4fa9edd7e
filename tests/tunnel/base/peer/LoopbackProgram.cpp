#include "tunnel/base/peer/LoopbackProgram.h"

#include "net/peer/PeerUtil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tunnelpeer {

namespace {

const int START_ATTEMPTS = 5;
const int LISTEN_TIMEOUT_MS = 15000;

bool acceptsConnections(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The probe is a real connection, closed at once, so the server may see clients that send
    // nothing.
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

} // namespace

LoopbackProgram::LoopbackProgram(const std::string& program, const std::string& package)
    : path_(netpeer::ChildProcess::findProgram(program))
{
    if (path_.empty())
        error_ = "the " + program + " program is missing: install the Debian package " + package;
}

bool LoopbackProgram::start(const ArgvFor& argvFor, const std::function<std::string()>& logFor)
{
    if (path_.empty())
        return false;
    for (int attempt = 0; attempt < START_ATTEMPTS; ++attempt) {
        if (startOn(argvFor, netpeer::freeLoopbackPort(false)))
            return true;
    }
    error_ = path_ + " did not start: " + netpeer::readFile(dir_.file("output.log")) + logFor();
    return false;
}

bool LoopbackProgram::startOn(const ArgvFor& argvFor, int port)
{
    if (!process_.start(argvFor(path_, port), dir_.file("output.log")))
        return false;
    // A program that exits ends the wait early, so a taken port does not cost the full 15 seconds.
    const bool listens =
        netpeer::waitUntil([&] { return !process_.running() || acceptsConnections(port); }, LISTEN_TIMEOUT_MS);
    // Checked again because the wait also ends on an exit, and another program may be what answers
    // on the port.
    if (listens && process_.running()) {
        port_ = port;
        return true;
    }
    process_.stop();
    return false;
}

} // namespace tunnelpeer
