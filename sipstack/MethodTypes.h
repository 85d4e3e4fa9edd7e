#pragma once

#include <string>
#include <string_view>

namespace sipstack {

// SIP methods. The numbers are part of the proxy's transaction keys and must not change.
enum MethodTypes {
    UNKNOWN = 0,
    ACK = 1,
    BYE = 2,
    CANCEL = 3,
    INVITE = 4,
    NOTIFY = 5,
    OPTIONS = 6,
    REFER = 7,
    REGISTER = 8,
    SUBSCRIBE = 9,
    MESSAGE = 11,
    INFO = 12,
    PRACK = 13,
    PUBLISH = 14,
    SERVICE = 15,
    UPDATE = 16,
};

// The method of a method name; method names are case-sensitive, anything else is UNKNOWN.
MethodTypes getMethodType(std::string_view name);

// The name of a known method; empty for UNKNOWN.
std::string getMethodName(MethodTypes method);

} // namespace sipstack
