#pragma once

#include "sipstack/Message.h"

namespace sipstack {

// The SIP keep-alive of RFC 5626: two CRLFs on the wire.
class KeepAliveMessage : public Message {
public:
    std::string encode() const override;
    std::string brief() const override;
};

} // namespace sipstack
