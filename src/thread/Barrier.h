#pragma once

#include "thread/Condition.h"
#include "thread/Mutex.h"

// A reusable meeting point for a fixed number of threads. Two phases alternate so that a party
// racing into the next cycle never disturbs parties still waking from the previous one.
class Barrier {
public:
    explicit Barrier(unsigned int parties);
    Barrier(const Barrier&) = delete;
    Barrier& operator=(const Barrier&) = delete;

    bool wait();

private:
    struct SubBarrier {
        SubBarrier(Mutex& mutex, unsigned int parties) : condition(mutex), missing(parties) {}
        Condition condition;
        unsigned int missing;
    };

    Mutex mutex_;
    unsigned int parties_;
    int phase_ = 0;
    SubBarrier sub0_;
    SubBarrier sub1_;
    SubBarrier* subs_[2];
};
