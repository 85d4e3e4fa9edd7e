/*
 * Wraps a POSIX condition variable in an internal object that Condition creates and owns. If
 * setting it up fails, impl_ stays null and waits and signals answer 3. Waiting gives up and
 * retakes the caller's Mutex through its native handle, so that Mutex must outlive the condition.
 */
#include "thread/Condition.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

#include "thread/Mutex.h"
#include "thread/TimeValue.h"

// Timed waits run on the monotonic clock so that setting the wall clock cannot stretch or cut
// them.
class qoxConditionInternal {
public:
    explicit qoxConditionInternal(Mutex& mutex) : mutex_(mutex)
    {
        pthread_condattr_t attributes;
        pthread_condattr_init(&attributes);
        pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
        bool initialised = pthread_cond_init(&condition_, &attributes) == 0;
        pthread_condattr_destroy(&attributes);
        // An unusable mutex has no handle to wait on, so the condition fails with it and is
        // destroyed here; initialised_ stays false to keep the destructor from doing so again.
        ready_ = initialised && mutex.IsOk();
        if (!ready_ && initialised)
            pthread_cond_destroy(&condition_);
        initialised_ = ready_;
    }
    ~qoxConditionInternal()
    {
        if (initialised_)
            pthread_cond_destroy(&condition_);
    }

    bool ready() const { return ready_; }

    // Can return 0 on a spurious wakeup, so callers recheck what they wait for.
    int wait() { return pthread_cond_wait(&condition_, mutex_.nativeHandle()) == 0 ? 0 : 3; }

    int waitTimeout(unsigned long ms)
    {
        struct timespec deadline {};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += static_cast<time_t>(ms / 1000);
        deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
        // tv_nsec must stay below one second: 1500 ms added to 0.7 s gives 1 s and 1200000000 ns,
        // carried to 2 s and 200000000 ns.
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        int rc = pthread_cond_timedwait(&condition_, mutex_.nativeHandle(), &deadline);
        if (rc == 0)
            return 0;
        return rc == ETIMEDOUT ? 2 : 3;
    }

    int signal() { return pthread_cond_signal(&condition_) == 0 ? 0 : 3; }
    int signalAll() { return pthread_cond_broadcast(&condition_) == 0 ? 0 : 3; }

private:
    Mutex& mutex_;
    pthread_cond_t condition_;
    bool ready_ = false;
    bool initialised_ = false;
};

Condition::Condition(Mutex& mutex)
{
    impl_ = new qoxConditionInternal(mutex);
    if (!impl_->ready()) {
        delete impl_;
        impl_ = nullptr;
    }
}

Condition::~Condition()
{
    delete impl_;
}

int Condition::wait()
{
    return impl_ != nullptr ? impl_->wait() : 3;
}

int Condition::WaitTimeout(unsigned long ms)
{
    return impl_ != nullptr ? impl_->waitTimeout(ms) : 3;
}

int Condition::wait(const TimeValue* t)
{
    if (t == nullptr)
        return wait();
    long ms = t->msec();
    // A negative time counts as 0, a deadline already reached.
    return WaitTimeout(ms > 0 ? static_cast<unsigned long>(ms) : 0);
}

int Condition::signal()
{
    return impl_ != nullptr ? impl_->signal() : 3;
}

int Condition::signalAll()
{
    return impl_ != nullptr ? impl_->signalAll() : 3;
}
