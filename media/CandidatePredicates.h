#pragma once

#include "media/AlternateMediaAddress.h"
#include "net/InetAddr.h"

#include <string>

// The function objects with which the ICE code searches and prints candidate lists. Each lives
// for one algorithm call.

// Whether a candidate stands for an address seen on the wire: same port, and the same address,
// or either side 0.0.0.0 (a wildcard), or both pseudo addresses of the tunnel service (its
// relayed sockets look like 127.0.0.1 locally and carry the placeholder host name in SDP).
class matchAddr {
public:
    explicit matchAddr(const InetAddr& address);
    matchAddr(const std::string& address, unsigned port);

    bool operator()(const AlternateMediaAddress& candidate) const;

private:
    std::string address_;
    bool wildcard_;
    unsigned port_;
};

// matchAddr, for host candidates only.
class matchAddrLocal : public matchAddr {
public:
    using matchAddr::matchAddr;
    bool operator()(const AlternateMediaAddress& candidate) const;
};

// matchAddr, for peer-reflexive candidates only.
class matchAddrPrflx : public matchAddr {
public:
    using matchAddr::matchAddr;
    bool operator()(const AlternateMediaAddress& candidate) const;
};

// The candidate's foundation equals the text.
class idMatch {
public:
    bool operator()(const AlternateMediaAddress& candidate, const std::string& foundation) const
    {
        return candidate.foundation == foundation;
    }
};

// Appends "address:port foundation:component type" and a line feed to the target, for log lines.
class printCandidate {
public:
    explicit printCandidate(std::string& target) : target_(target) {}
    void operator()(const AlternateMediaAddress& candidate) const;

private:
    std::string& target_;
};
