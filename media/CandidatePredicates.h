#pragma once

#include "media/AlternateMediaAddress.h"
#include "net/InetAddr.h"

#include <string>

class TransportPair;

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

// Two pairs of the same local and the same remote candidate.
class pairEqual {
public:
    bool operator()(const TransportPair& a, const TransportPair& b) const;
};

// The pair of these two candidates.
class pairForAlternates {
public:
    pairForAlternates(const AlternateMediaAddress& local, const AlternateMediaAddress& remote)
        : local_(local),
          remote_(remote)
    {
    }
    bool operator()(const TransportPair& pair) const;

private:
    const AlternateMediaAddress& local_;
    const AlternateMediaAddress& remote_;
};

// A pair built on a released local candidate: the first four characters of the pair's local
// foundation (peer-reflexive foundations begin with the candidate's) are the candidate's.
class pairEqLocalCand {
public:
    bool operator()(const TransportPair& pair, const AlternateMediaAddress& candidate) const;
};

// Unfreezes the pairs of the foundations of a pair that just succeeded; true for each one.
class defreezer {
public:
    explicit defreezer(const TransportPair& succeeded) : succeeded_(succeeded) {}
    bool operator()(TransportPair& pair) const;

private:
    const TransportPair& succeeded_;
};

// Unfreezes the RTCP (and higher) pairs of host candidates once the peer's checks arrive. The
// type is compared exactly, as the system writes it.
class defreezerForRtcp {
public:
    void operator()(TransportPair& pair) const;
};

// A valid (nominated or succeeded) pair of the same foundations as the reference, counting every
// component: two means RTP and RTCP both work.
class allComponents {
public:
    explicit allComponents(const TransportPair& reference) : reference_(reference) {}
    bool operator()(const TransportPair& pair) const;

private:
    const TransportPair& reference_;
};

// Pruning one generation: peer-reflexive pairs are stamped again and kept; other pairs with an
// old stamp are to be removed (true). The caller deletes them.
class pruneCnt {
public:
    explicit pruneCnt(unsigned generation) : generation_(generation) {}
    bool operator()(TransportPair& pair) const;

private:
    unsigned generation_;
};

// Appends a pair's dump line to the target, for log lines.
class printPair {
public:
    explicit printPair(std::string& target) : target_(target) {}
    void operator()(const TransportPair& pair) const;

private:
    std::string& target_;
};
