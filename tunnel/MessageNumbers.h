#pragma once

// Hands out control-frame message numbers: from FIRST upwards; after LAST the next is 1, so
// the numbers below FIRST are only used after the first wrap. 0 is never handed out.
class MessageNumbers {
public:
    static constexpr int FIRST = 200;
    static constexpr int LAST = 65535;

    explicit MessageNumbers(int first = FIRST) : next_(first) {}

    int next();

private:
    int next_;
};
