#pragma once

#include "net/peer/DnsWire.h"

#include <atomic>
#include <functional>
#include <thread>

namespace netpeer {

// A DNS server on a loopback UDP port that answers every query with what its script makes of
// it; an empty answer means silence. Runs on its own thread until destroyed.
class ScriptedDnsResponder {
public:
    using Script = std::function<Bytes(const Bytes& query)>;

    explicit ScriptedDnsResponder(Script script);
    ~ScriptedDnsResponder();
    ScriptedDnsResponder(const ScriptedDnsResponder&) = delete;
    ScriptedDnsResponder& operator=(const ScriptedDnsResponder&) = delete;

    int port() const { return port_; }
    int queriesSeen() const { return queries_; }

private:
    void serve();

    Script script_;
    int fd_ = -1;
    int port_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> queries_{0};
    std::thread thread_;
};

} // namespace netpeer
