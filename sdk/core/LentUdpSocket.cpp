/*
 * Ties the loan of a port to the life of a socket: construction books it and destruction returns
 * it, each only while the ledger exists.
 */
#include "sdk/core/LentUdpSocket.h"

#include "sdk/core/UdpPortLedger.h"

#include <utility>

LentUdpSocket::LentUdpSocket(int port, std::weak_ptr<UdpPortLedger> ledger)
    : UdpSocket(nullptr, port, "", nullptr),
      port_(port),
      ledger_(std::move(ledger))
{
    if (const std::shared_ptr<UdpPortLedger> lender = ledger_.lock()) {
        lender->lend(port_);
    }
}

LentUdpSocket::~LentUdpSocket()
{
    if (const std::shared_ptr<UdpPortLedger> lender = ledger_.lock()) {
        lender->giveBack(port_);
    }
}
