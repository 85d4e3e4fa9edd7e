// The tray program's tests' own X server, spoken to in the X protocol's connection setup alone.
#include "gui/peer/XvfbDisplay.h"

#include "sdkbase/FreshProcess.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A connection to the display DISPLAY names, with nothing sent yet; -1 when none could be made.
int connectToDisplay()
{
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] != ':')
        return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = "/tmp/.X11-unix/X" + std::string(display + 1);
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends the connection setup (little-endian, protocol 11.0, no authorisation) and returns the
// first byte of the server's answer: 1 when the connection is set up, 0 or 2 when refused, -1
// when the server closed the connection or said nothing.
int setUp(int fd)
{
    const unsigned char request[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    if (::send(fd, request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request))
        return -1;
    pollfd readable{fd, POLLIN, 0};
    unsigned char status = 0;
    if (::poll(&readable, 1, 15000) != 1 || ::recv(fd, &status, 1, 0) != 1)
        return -1;
    return status;
}

} // namespace

// A client the server has accepted but not yet set up when its last client leaves is served: a
// server that resets then drops it, and a program starting while a short-lived client (xwininfo)
// left could not connect to the display. The first connection is accepted before the one that
// leaves; a third, set up after the leaving one closed, orders the server's handling of the close
// before the first's setup.
TEST(XvfbDisplay, AClientStillConnectingWhenTheLastOneLeavesIsServed)
{
    runInFreshProcess([](Checks& checks) {
        guipeer::XvfbDisplay display;
        SCENARIO_CHECK(display.error().empty());
        const int waiting = connectToDisplay();
        const int leaving = connectToDisplay();
        SCENARIO_CHECK(waiting >= 0 && leaving >= 0);
        SCENARIO_CHECK(setUp(leaving) == 1);
        ::close(leaving);
        const int next = connectToDisplay();
        setUp(next);
        SCENARIO_CHECK(setUp(waiting) == 1);
        ::close(next);
        ::close(waiting);
        if (checks.failures > 0)
            std::fprintf(stderr, "--- X server\n%s\n", display.log().c_str());
    });
}
