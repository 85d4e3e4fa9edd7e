/*
 * Builds a counting semaphore from a mutex and a condition. After construction the count is read
 * and changed only under the mutex: waiters sleep while it is 0, and a post raises it and signals.
 * If construction fails, the internal is dropped and each operation answers 5.
 */
#include "thread/qoxSemaphore.h"

#include "thread/Condition.h"
#include "thread/Guard.h"
#include "thread/Mutex.h"
#include "thread/TimerUtil.h"

class qoxSemaphoreInternal {
public:
    qoxSemaphoreInternal(int initial, int maximum) : condition_(mutex_)
    {
        // A maximum of 0 accepts any initial count from 0 up; otherwise (3, 2) is refused because
        // it starts above its limit.
        bool countsValid = initial >= 0 && maximum >= 0 && (maximum == 0 || initial <= maximum);
        ready_ = mutex_.IsOk() && condition_.IsOk() && countsValid;
        count_ = initial;
        maximum_ = maximum;
    }

    bool ready() const { return ready_; }

    int wait()
    {
        Guard lock(mutex_);
        // A wake-up is only a hint: another thread may have taken the count first, so it is tested
        // again under the lock.
        while (count_ == 0) {
            if (condition_.wait() != 0)
                return 5;
        }
        --count_;
        return 0;
    }

    int tryWait()
    {
        Guard lock(mutex_);
        if (count_ == 0)
            return 2;
        --count_;
        return 0;
    }

    int waitTimeout(unsigned long ms)
    {
        Guard lock(mutex_);
        // Taken once, before the loop, so that early wake-ups do not extend the wait: with ms 100,
        // waking after 40 leaves 60.
        long start = TimerUtil::monotonicMs();
        for (;;) {
            // Tested before the time, so a call with ms 0 still takes a count that is available.
            if (count_ > 0) {
                --count_;
                return 0;
            }
            long left = static_cast<long>(ms) - (TimerUtil::monotonicMs() - start);
            if (left < 1)
                return 3;
            int rc = condition_.WaitTimeout(static_cast<unsigned long>(left));
            if (rc == 2)
                return 3;
            if (rc != 0)
                return 5;
        }
    }

    int post()
    {
        Guard lock(mutex_);
        if (maximum_ != 0 && count_ == maximum_)
            return 4;
        ++count_;
        return condition_.signal() == 0 ? 0 : 5;
    }

private:
    // Must stay declared before condition_, which is constructed from it.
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
