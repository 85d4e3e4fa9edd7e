/*
 * Brings up a classic STUN server as a child process and finds out whether it really serves. The
 * constructor looks up the program, takes the reserved pair of ports and starts the server on the
 * first, leaving either a usable port or an error text that includes the server's log. Readiness
 * is judged by a Binding Request answered over UDP, since a live process may not have bound its
 * sockets yet.
 */
#include "StundServer.h"

#include "../StunBytes.h"
#include "net/peer/PeerUtil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace stunpeer {

namespace {

// Whether a plain Binding Request to 127.0.0.1:port is answered in time.
bool answers(int port, int timeoutMs)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request = stuntest::message(
        ourstun::BindRequestMsg, stuntest::attr(ourstun::CHANGE_REQUEST, stuntest::be32(0)), stuntest::COOKIE_ID);
    ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    // A request sent before the server has bound is simply lost; the next try sends a new one from
    // a new socket.
    const bool answered = ::poll(&p, 1, timeoutMs) == 1;
    ::close(fd);
    return answered;
}

} // namespace

StundServer::StundServer()
{
    const std::string program = netpeer::ChildProcess::findProgram("stund");
    if (program.empty()) {
        error_ = "stund is missing: install the Debian package stun-server";
        return;
    }
    // The ports are reserved by a member, so before this body runs; 0 means no block was to be
    // had.
    if (ports_.first() == 0) {
        error_ = "no two consecutive test ports could be reserved for stund";
        return;
    }
    if (startOn(program, ports_.first())) {
        port_ = ports_.first();
        return;
    }
    error_ = "stund did not answer: " + netpeer::readFile(dir_.file("stund.log"));
}

bool StundServer::startOn(const std::string& program, int port)
{
    process_.stop();
    // Bounded in time, so that it ends even when the test does not get to stop it.
    const std::vector<std::string> argv = {netpeer::ChildProcess::findProgram("timeout"),
                                           "120",
                                           program,
                                           "-h",
                                           "127.0.0.1",
                                           "-a",
                                           "127.0.0.2",
                                           "-p",
                                           std::to_string(port),
                                           "-o",
                                           std::to_string(port + 1)};
    if (!process_.start(argv, dir_.file("stund.log")))
        return false;
    // The wait also ends when the process exits, so running() is asked again to tell an answer
    // from an early death. Each probe takes up to 100 ms of the 5000.
    if (netpeer::waitUntil([&] { return !process_.running() || answers(port, 100); }, 5000) && process_.running())
        return true;
    process_.stop();
    return false;
}

} // namespace stunpeer
