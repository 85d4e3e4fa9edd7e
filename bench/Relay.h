#pragma once

// The relays the SIP load benchmarks put between two sipp, each saying where the client sends
// and what the relaying costs in CPU time.

namespace benchrelays {

// A relay on the road: where the client sends, and what it costs.
class Relay {
public:
    virtual ~Relay() = default;
    virtual int port() const = 0;
    virtual double cpuSeconds() const = 0;
    // The SIP stack's own thread alone (the reference: none).
    virtual double stackCpuSeconds() const { return 0; }
};

} // namespace benchrelays
