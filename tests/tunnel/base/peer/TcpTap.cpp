/*
 * Starts the relay with its recording inside dir_, which is declared before peer_ and so exists
 * first.
 */
#include "tunnel/base/peer/TcpTap.h"

namespace tunnelpeer {

TcpTap::TcpTap(int targetPort)
    : peer_(std::make_unique<PythonPeer>("tcp_tap.py", std::vector<std::string>{"--target", std::to_string(targetPort),
                                                                                "--record", dir_.file("client.bin")}))
{
}

} // namespace tunnelpeer
