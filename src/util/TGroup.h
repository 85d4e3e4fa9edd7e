#pragma once

#include <string>

// Trace groups: one bit each; a tracer's mask is the OR of the enabled ones.
class TGroup {
public:
    enum {
        NONE = 1,
        TCP = 2,
        UDP = 4,
        TIMER = 8,
        UTIL = 16,
        ALIVE = 32,
        STUN = 64,
        MEDIA = 128,
        MEDIA_CTRL = 256,
        TUNNEL = 512,
        SIP = 1024,
        CALL = 2048,
        CLI = 4096,
        EVENT = 8192,
        SDK = 16384,
        SOCKS = 32768,
        H323 = 65536,
        DEVICE = 131072,
        ALL = 262143
    };

    // Blanks around the name are ignored; an unknown name gives NONE.
    static int convert(const std::string& name);
    // "UNKNOWN" for a value that is neither one group bit nor ALL.
    static std::string convert(int group);
};
