#pragma once

#include "sipstack/TransportType.h"

#include <string>

namespace sipstack {

// Where a message goes or came from. Requests over UDP are retransmitted by their transaction;
// over a reliable transport they are not.
struct TransactionDestination {
    std::string host;
    int port = 5060;
    TransportType transport = TransportType::UDP;
};

} // namespace sipstack
