#pragma once

// Implemented by every user of a Timer; called on the reactor thread.
class TimeoutListener {
public:
    virtual ~TimeoutListener() = default;
    virtual void onTimeout(const void* arg) = 0;
};
