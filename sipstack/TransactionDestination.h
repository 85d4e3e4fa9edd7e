#pragma once

#include <string>

namespace sipstack {

enum class TransportType { Udp, Tcp };

// Where a message goes or came from. Requests over UDP are retransmitted by their transaction;
// over a reliable transport they are not.
struct TransactionDestination {
    std::string host;
    int port = 5060;
    TransportType transport = TransportType::Udp;
};

} // namespace sipstack
