#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace sippeer {

// A SIP client on one TCP connection to 127.0.0.1 that writes exactly the bytes it is given, cut
// into the segments it is given: several messages in one segment, one message over many. sipp
// cannot choose how its messages are cut.
class RawTcpSipClient {
public:
    explicit RawTcpSipClient(int port);
    ~RawTcpSipClient();
    RawTcpSipClient(const RawTcpSipClient&) = delete;
    RawTcpSipClient& operator=(const RawTcpSipClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    // Each piece in a write of its own, the next one after a gap (no Nagle): one segment each.
    bool sendPieces(const std::vector<std::string>& pieces,
                    std::chrono::milliseconds gap = std::chrono::milliseconds(20));
    // The next complete messages (framed by Content-Length), as many as asked for or as arrived
    // before the time-out.
    std::vector<std::string> receiveMessages(size_t count, std::chrono::milliseconds timeout);

private:
    bool takeMessage(std::vector<std::string>& messages);

    int fd_ = -1;
    std::string received_;
};

} // namespace sippeer
