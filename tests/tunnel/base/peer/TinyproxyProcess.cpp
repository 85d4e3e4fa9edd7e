/*
 * Runs tinyproxy on a configuration written just before its start, since the port is known only
 * once program_ calls back with it; configuration, log and pid file share the directory of
 * program_.
 */
#include "tunnel/base/peer/TinyproxyProcess.h"

#include <sstream>

namespace tunnelpeer {

TinyproxyProcess::TinyproxyProcess(const Options& options) : program_("tinyproxy", "tinyproxy-bin")
{
    program_.start(
        [&](const std::string& path, int port) {
            program_.dir().write("tinyproxy.conf", config(options, port));
            return std::vector<std::string>{path, "-d", "-c", program_.dir().file("tinyproxy.conf")};
        },
        [this] { return log(); });
}

std::string TinyproxyProcess::config(const Options& options, int port) const
{
    std::ostringstream c;
    c << "Port " << port << "\n"
      << "Listen 127.0.0.1\n"
      << "Timeout 30\n"
      << "MaxClients 20\n"
      << "LogLevel Info\n"
      << "LogFile \"" << program_.dir().file("tinyproxy.log") << "\"\n"
      << "PidFile \"" << program_.dir().file("tinyproxy.pid") << "\"\n";
    // Without a ConnectPort line tinyproxy allows CONNECT to every port, so an empty list lifts
    // the limit.
    for (int p : options.connectPorts)
        c << "ConnectPort " << p << "\n";
    // The password is written only along with a user.
    if (!options.user.empty())
        c << "BasicAuth " << options.user << " " << options.password << "\n";
    return c.str();
}

std::string TinyproxyProcess::log() const
{
    return program_.dir().read("tinyproxy.log");
}

} // namespace tunnelpeer
