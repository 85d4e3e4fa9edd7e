#pragma once

#include <string>

// The state of a media tunnel, as its listener is told it and its log lines name it.
class ApplicState {
public:
    enum Value { IDLE = 0, CONN_DOWN = 1, CONN_UP = 2, CONGESTED = 3, CLOSED = 4, STOPPED = 5 };

    // The name, or "UNKNOWN state " and the number for any other value.
    static std::string toString(int state);
};
