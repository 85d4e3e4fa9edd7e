#pragma once

#include "stun/ServerLookup.h"

// An entry of the TURN server list; the list is merged whenever it is asked for.
class TurnServer : public ServerLookup {
public:
    static constexpr unsigned short DEFAULT_PORT = 3560;

    explicit TurnServer(std::string entry) : ServerLookup(std::move(entry)) {}

protected:
    const char* service() const override { return "stun-relay"; }
    unsigned short defaultPort() const override { return DEFAULT_PORT; }
    const char* className() const override { return "TurnServer"; }
    const char* failureText() const override { return "Failed querying TURN SRV for "; }
    void finished() override {}
};
