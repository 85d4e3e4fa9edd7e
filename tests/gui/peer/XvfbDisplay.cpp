#include "gui/peer/XvfbDisplay.h"

#include "net/peer/PeerUtil.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace guipeer {

namespace {

const int FIRST_DISPLAY = 140;
const int DISPLAYS_TRIED = 40;
const int START_MS = 5000;

std::string socketOf(int display)
{
    return "/tmp/.X11-unix/X" + std::to_string(display);
}

std::string lockOf(int display)
{
    return "/tmp/.X" + std::to_string(display) + "-lock";
}

// The X server that holds a display writes its process id into the display's lock file.
bool lockHeldBy(int display, pid_t pid)
{
    std::ifstream lock(lockOf(display));
    long holder = 0;
    return lock >> holder && holder == pid;
}

// Whether a client reaches the display's socket now: the file appears when the server binds it,
// a moment before it listens, and a server that is going away may still leave it behind.
bool acceptsClients(int display)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socketOf(display);
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    const bool reached = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return reached;
}

} // namespace

XvfbDisplay::XvfbDisplay()
{
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    const char* display = std::getenv("DISPLAY");
    if (display != nullptr && *display != '\0')
        return;
    if (netpeer::ChildProcess::findProgram("Xvfb").empty()) {
        error_ = "Xvfb is missing: install the Debian package xvfb";
        return;
    }
    // Spread over the range so that tests running side by side rarely pick the same display.
    const int offset = static_cast<int>(::getpid() % DISPLAYS_TRIED);
    for (int i = 0; i < DISPLAYS_TRIED; ++i) {
        const int candidate = FIRST_DISPLAY + (offset + i) % DISPLAYS_TRIED;
        if (startOn(candidate)) {
            ::setenv("DISPLAY", (":" + std::to_string(candidate)).c_str(), 1);
            return;
        }
    }
    error_ = "no Xvfb display could be started";
}

bool XvfbDisplay::startOn(int display)
{
    const std::string name = ":" + std::to_string(display);
    if (std::filesystem::exists(lockOf(display)) || std::filesystem::exists(socketOf(display)))
        return false;
    logFile_ = dir_.file("xvfb" + name.substr(1) + ".log");
    // By default the server resets when its last client leaves, and drops every client it has
    // accepted but not yet set up: a program connecting while a short-lived client (xwininfo)
    // left could not connect to the display.
    if (!server_.start({netpeer::ChildProcess::findProgram("Xvfb"), name, "-noreset", "-nolisten", "tcp", "-screen",
                        "0", "800x600x24"},
                       logFile_))
        return false;
    // A test beside this one may have started its server on the same display a moment earlier:
    // its socket appears too, and ours then ends. The display is ours once our server holds its
    // lock and takes clients.
    const auto ours = [&] { return lockHeldBy(display, server_.pid()) && acceptsClients(display); };
    if (netpeer::waitUntil([&] { return ours() || !server_.running(); }, START_MS) && server_.running() && ours())
        return true;
    server_.stop();
    return false;
}

std::string XvfbDisplay::log() const
{
    return logFile_.empty() ? "(no X server of the test's own)" : netpeer::readFile(logFile_);
}

XvfbDisplay::~XvfbDisplay()
{
    server_.stop();
}

} // namespace guipeer
