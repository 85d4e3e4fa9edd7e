#pragma once

class Thread;

// What a Thread runs.
class Runnable {
public:
    virtual ~Runnable() = default;
    virtual void run(Thread* thread) = 0;
};
