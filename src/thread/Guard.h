#pragma once

#include "thread/Mutex.h"

// Holds a Mutex for one scope.
class Guard {
public:
    explicit Guard(Mutex& mutex) : mutex_(mutex) { mutex_.acquire(); }
    ~Guard() { mutex_.release(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    Mutex& mutex_;
};
