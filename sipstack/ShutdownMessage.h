#pragma once

#include "sipstack/Message.h"

namespace sipstack {

// Put on the transaction user's queue when the stack has shut down: nothing more follows it.
class ShutdownMessage : public Message {
public:
    std::string encode() const override { return "Shutdown"; }
    std::string brief() const override { return "Shutdown"; }
};

} // namespace sipstack
