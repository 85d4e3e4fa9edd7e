#pragma once

class qoxSemaphoreInternal;

// A counting semaphore (maximum 0 = unbounded). Results: 0 done; 2 TryWait found the count at
// zero; 3 WaitTimeout ran out; 4 Post found the count at its maximum; 5 a failed wait or signal.
class qoxSemaphore {
public:
    qoxSemaphore(int initial, int maximum);
    ~qoxSemaphore();
    qoxSemaphore(const qoxSemaphore&) = delete;
    qoxSemaphore& operator=(const qoxSemaphore&) = delete;

    bool IsOk() const { return impl_ != nullptr; }
    int Wait();
    int TryWait();
    int WaitTimeout(unsigned long ms);
    int Post();

private:
    qoxSemaphoreInternal* impl_ = nullptr;
};
