#pragma once

class Mutex;
class TimeValue;
class qoxConditionInternal;

// A condition variable bound to a Mutex, which the caller holds while waiting.
// Results: 0 done; 2 a timed wait ran out; 3 any failure.
class Condition {
public:
    explicit Condition(Mutex& mutex);
    ~Condition();
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    bool IsOk() const { return impl_ != nullptr; }
    int wait();
    int WaitTimeout(unsigned long ms);
    // Timed by the milliseconds of *t when given, else without limit.
    int wait(const TimeValue* t);
    int signal();
    int signalAll();

private:
    qoxConditionInternal* impl_ = nullptr;
};
