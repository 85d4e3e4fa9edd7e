#pragma once

#include "net/peer/ChildProcess.h"
#include "support/TempDir.h"

#include <string>

namespace guipeer {

// A real X server for the tray program's window: the one the test runs under (xvfb-run sets
// DISPLAY), else an Xvfb of its own on a free display, ended with the object. A bare X server
// has no system tray.
class XvfbDisplay {
public:
    XvfbDisplay();
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    // Empty when DISPLAY names a running server; otherwise why not (names the package).
    const std::string& error() const { return error_; }
    // What the X server this object started last wrote, for a failed test to show.
    std::string log() const;

private:
    bool startOn(int display);

    testsupport::TempDir dir_;
    netpeer::ChildProcess server_;
    std::string logFile_;
    std::string error_;
};

} // namespace guipeer
