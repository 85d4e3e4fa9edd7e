#pragma once

#include <string>

class InetAddr;

// Receives the checks an agent answered for the user name it registered under, on the reactor
// thread, after the answer went out. It may delete the agent inside the call.
class StunServerListener {
public:
    virtual ~StunServerListener() = default;
    // priority 0: the check carried no PRIORITY.
    virtual void bindAccepted(const std::string& user, const InetAddr& source, const InetAddr& localAddress,
                              unsigned int priority, bool useCandidate) = 0;
};
