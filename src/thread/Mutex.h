#pragma once

#include <pthread.h>

class qoxMutexInternal;

// 0 is the ordinary mutex; 1 is refused (no mutex is made); any other value is ordinary.
using qoxMutexType = int;

// Mutual exclusion over a POSIX mutex. Results: 0 done; 2 acquire would self-deadlock;
// 3 tryacquire found it busy; 4 release by a thread that does not own it; 5 any other failure.
class Mutex {
public:
    explicit Mutex(qoxMutexType type = 0);
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    int acquire();
    int tryacquire();
    int release();
    bool IsOk() const { return impl_ != nullptr; }
    // A non-empty name (up to 10 characters) makes every operation print a trace line.
    void setName(const char* name);

    // The POSIX mutex, for conditions bound to this one; null when not usable.
    pthread_mutex_t* nativeHandle();

private:
    qoxMutexInternal* impl_ = nullptr;
};
