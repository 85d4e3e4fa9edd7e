#include "thread/qoxSemaphore.h"

#include <ctime>

#include "thread/Condition.h"
#include "thread/Mutex.h"

namespace {
long monotonicMs()
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Unlocks on every way out.
class Locked {
public:
    explicit Locked(Mutex& mutex) : mutex_(mutex) { mutex_.acquire(); }
    ~Locked() { mutex_.release(); }

private:
    Mutex& mutex_;
};
} // namespace

class qoxSemaphoreInternal {
public:
    qoxSemaphoreInternal(int initial, int maximum) : condition_(mutex_)
    {
        bool countsValid = initial >= 0 && maximum >= 0 && (maximum == 0 || initial <= maximum);
        ready_ = mutex_.IsOk() && condition_.IsOk() && countsValid;
        count_ = initial;
        maximum_ = maximum;
    }

    bool ready() const { return ready_; }

    int wait()
    {
        Locked lock(mutex_);
        while (count_ == 0) {
            if (condition_.wait() != 0) return 5;
        }
        --count_;
        return 0;
    }

    int tryWait()
    {
        Locked lock(mutex_);
        if (count_ == 0) return 2;
        --count_;
        return 0;
    }

    int waitTimeout(unsigned long ms)
    {
        Locked lock(mutex_);
        long start = monotonicMs();
        for (;;) {
            if (count_ > 0) {
                --count_;
                return 0;
            }
            long left = static_cast<long>(ms) - (monotonicMs() - start);
            if (left < 1) return 3;
            int rc = condition_.WaitTimeout(static_cast<unsigned long>(left));
            if (rc == 2) return 3;
            if (rc != 0) return 5;
        }
    }

    int post()
    {
        Locked lock(mutex_);
        if (maximum_ != 0 && count_ == maximum_) return 4;
        ++count_;
        return condition_.signal() == 0 ? 0 : 5;
    }

private:
    Mutex mutex_;
    Condition condition_;
    int count_ = 0;
    int maximum_ = 0;
    bool ready_ = false;
};

qoxSemaphore::qoxSemaphore(int initial, int maximum)
{
    impl_ = new qoxSemaphoreInternal(initial, maximum);
    if (!impl_->ready()) {
        delete impl_;
        impl_ = nullptr;
    }
}

qoxSemaphore::~qoxSemaphore()
{
    delete impl_;
}

int qoxSemaphore::Wait()
{
    return impl_ != nullptr ? impl_->wait() : 5;
}

int qoxSemaphore::TryWait()
{
    return impl_ != nullptr ? impl_->tryWait() : 5;
}

int qoxSemaphore::WaitTimeout(unsigned long ms)
{
    return impl_ != nullptr ? impl_->waitTimeout(ms) : 5;
}

int qoxSemaphore::Post()
{
    return impl_ != nullptr ? impl_->post() : 5;
}
