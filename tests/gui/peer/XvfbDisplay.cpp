#include "gui/peer/XvfbDisplay.h"

#include "net/peer/PeerUtil.h"

#include <cstdlib>
#include <filesystem>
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
    if (std::filesystem::exists("/tmp/.X" + std::to_string(display) + "-lock") ||
        std::filesystem::exists(socketOf(display)))
        return false;
    if (!server_.start(
            {netpeer::ChildProcess::findProgram("Xvfb"), name, "-nolisten", "tcp", "-screen", "0", "800x600x24"},
            dir_.file("xvfb.log")))
        return false;
    if (netpeer::waitUntil([&] { return std::filesystem::exists(socketOf(display)) || !server_.running(); },
                           START_MS) &&
        server_.running())
        return true;
    server_.stop();
    return false;
}

XvfbDisplay::~XvfbDisplay()
{
    server_.stop();
}

} // namespace guipeer
