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
    // A response's status code; 0 for a request or a keep-alive.
    int statusCode = 0;
};

} // namespace sipstack
