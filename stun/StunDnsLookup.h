#pragma once

#include "stun/ServerLookup.h"

class StunManager;

// An entry of the STUN server list; the manager merges the list once every look-up is done.
class StunDnsLookup : public ServerLookup {
public:
    StunDnsLookup(StunManager& manager, std::string entry);

protected:
    const char* service() const override { return "stun"; }
    // Read when the entry is parsed: it follows the manager's STUN mode.
    unsigned short defaultPort() const override;
    const char* className() const override { return "StunDnsLookup"; }
    const char* failureText() const override { return "Failed querying SRV for "; }
    void finished() override;

private:
    StunManager& manager_;
};
