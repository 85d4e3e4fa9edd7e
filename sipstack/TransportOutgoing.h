#pragma once

#include "sipstack/MethodTypes.h"

#include <string>

namespace sipstack {

// Bytes on their way out, with what names the message in a failure report.
struct TransportOutgoing {
    std::string bytes;
    // Empty for a keep-alive.
    std::string transactionId;
    MethodTypes method = UNKNOWN;
};

} // namespace sipstack
