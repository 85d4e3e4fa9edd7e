#pragma once

// Stand-ins around the ICE check list: an agent that keeps the checks it is asked to send for
// the test to answer, a session that writes down what the list tells it, and candidates.

#include "media/AlternateMediaAddress.h"
#include "media/IceCheckListListener.h"
#include "net/InetAddr.h"
#include "stun/StunDetector.h"

#include <functional>
#include <string>
#include <vector>

namespace icetest {

// Sends nothing: each check is kept, and the test answers it through its listener.
class KeptChecksDetector : public StunDetector {
public:
    struct Check {
        StunTransactionListener* listener;
        std::string user;
        std::string password;
        InetAddr to;
        unsigned priority;
        bool useCandidate;
    };

    KeptChecksDetector() : StunDetector(nullptr, std::string()) {}

    StunTransaction* probe(StunTransactionListener* listener, const std::string& user, const std::string& password,
                           const InetAddr& to, unsigned int priority, bool useCandidate) override
    {
        checks.push_back(Check{listener, user, password, to, priority, useCandidate});
        return nullptr;
    }

    std::vector<Check> checks;
};

// The ICE session as the list sees it.
class RecordingCheckListListener : public IceCheckListListener {
public:
    void addRemotePrflxCandidate(const InetAddr& local, const InetAddr& remote, unsigned priority,
                                 bool useCandidate) override
    {
        heard.push_back("remote " + local.get_host_addr_port() + " <- " + remote.get_host_addr_port() + " prio " +
                        std::to_string(priority) + (useCandidate ? " USE" : ""));
    }
    void addLocalPrflxCandidate(const AlternateMediaAddress& local, const AlternateMediaAddress&,
                                const InetAddr& mapped) override
    {
        heard.push_back("local " + local.foundation + ":" + std::to_string(local.component) + " mapped " +
                        mapped.get_host_addr_port());
    }
    void checkCompleted() override
    {
        heard.push_back("completed");
        if (then)
            then();
    }

    std::vector<std::string> heard;
    // Runs inside checkCompleted (the session closing, say).
    std::function<void()> then;
};

inline AlternateMediaAddress candidate(const std::string& foundation, unsigned component, const std::string& type,
                                       const std::string& address = "10.0.0.1", unsigned port = 0)
{
    return AlternateMediaAddress(foundation, component, address, port != 0 ? port : 5000 + component, 0, type, "udp",
                                 "", 0);
}

} // namespace icetest
