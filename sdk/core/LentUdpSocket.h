#pragma once

#include "net/UdpSocket.h"

#include <memory>

class UdpPortLedger;

// A socket on a port of the UDP port range: deleting it gives the port back to the ledger it was
// lent from, when that ledger is still there.
class LentUdpSocket : public UdpSocket {
public:
    LentUdpSocket(int port, std::weak_ptr<UdpPortLedger> ledger);
    ~LentUdpSocket() override;

private:
    int port_;
    std::weak_ptr<UdpPortLedger> ledger_;
};
