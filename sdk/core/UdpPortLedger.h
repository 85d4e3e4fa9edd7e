#pragma once

#include <optional>
#include <vector>

// Which ports of the UDP port range the engine has lent out, so that a request picks among the
// free ones only: a nearly full range costs no failed binds and a full one fails at once. Ports
// other programs hold are not known here; a bind on one fails and the next free one is tried.
// Engine thread only.
class UdpPortLedger {
public:
    // Singles are rangeStart..rangeStart+rangeSize-1; a pair's RTP port is even and the first
    // port of the range rounded up to even, so the last pair may start just past the range.
    UdpPortLedger(int rangeStart, int rangeSize);

    // A free port, or an even port whose neighbour is free as well, picked at random; none when
    // every one is lent. skip: ports of this request that failed to bind.
    std::optional<int> pickSingle(const std::vector<int>& skip) const;
    std::optional<int> pickPair(const std::vector<int>& skip) const;

    void lend(int port);
    void giveBack(int port);

private:
    // Ports with O(1) insert, erase and pick at random.
    struct PortSet {
        std::vector<int> ports;
        // Index in ports by port - first, -1 when absent.
        std::vector<int> where;
        int first = 0;

        void insert(int port);
        void erase(int port);
    };

    bool isSingle(int port) const;
    bool isPair(int rtpPort) const;
    bool lent(int port) const;
    void updatePair(int rtpPort);
    static std::optional<int> pick(const PortSet& set, const std::vector<int>& skip);

    int rangeStart_;
    int rangeSize_;
    // By port - rangeStart_, the one after the range included.
    std::vector<bool> lent_;
    PortSet singles_;
    PortSet pairs_;
};
