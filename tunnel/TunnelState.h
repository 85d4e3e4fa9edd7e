#pragma once

#include <string>

// The control tunnel's states. Their numbers and names appear in its log lines.
class TunnelState {
public:
    enum Value {
        // Constructed, not opened.
        IDLE = 0,
        // A connect walk runs, or a connection is up and its client configuration has not come.
        CONNECTING = 1,
        // The client configuration has come; frames may be sent.
        CONNECTED = 2,
        // The keep-alive failed; the handler's next report starts a new connect walk.
        RECONNECT_PENDING = 3,
        // Closed; only a reconnect leaves it.
        CLOSING = 4,
        // The last error allows no reconnect; only a reconnect starts a new walk.
        FAILED = 5,
    };
    static const char* name(Value state);
    // "UNKNOWN state " and the number for a number outside the table.
    static std::string toString(int state);
};
