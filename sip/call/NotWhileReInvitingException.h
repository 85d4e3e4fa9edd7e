#pragma once

#include <string>

// Thrown by a call state to hold a request back while the proxy's own re-INVITE of the call is
// pending; the INVITE and INFO transactions catch it and cache themselves in the call.
class NotWhileReInvitingException {
public:
    std::string text;
};
