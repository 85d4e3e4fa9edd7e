#pragma once

#include <pthread.h>

class MessageBlock;
class MessageQueue;
class Runnable;
class TimeValue;
class qoxThreadInternal;

// A POSIX thread that runs a Runnable and carries its own message queue.
class Thread {
public:
    using ThreadId = pthread_t;

    // The nice value applied to the thread: LOW 20, HIGH -20, anything else 0.
    enum Priority { NORMAL = 0, LOW = 1, HIGH = 2 };

    // A deleteOnExit thread runs detached and deletes itself when it ends: nobody may wait for
    // it or delete it.
    Thread(Runnable* runnable, bool deleteOnExit);
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    virtual void run() {}

    // Only the first call starts the thread; later calls answer true.
    bool start(Priority p);
    // Joins the thread; only the first call joins. The arguments are not used: it never times out.
    bool wait();
    bool wait(int seconds, int milliseconds);

    bool isStarted() const;
    bool isFinished() const;
    bool isRunning() const;
    ThreadId getThreadId() const;

    static ThreadId getCurrentThreadId();
    static ThreadId thr_self();
    static void sleep(int seconds, int milliseconds);
    static bool setPriority(Priority p);

    MessageQueue* msg_queue();
    int putq(MessageBlock* b, const TimeValue* timeout);
    int getq(MessageBlock*& b, const TimeValue* timeout);

    // Gives up the internal without deleting it and deletes this object.
    void destroy();

private:
    qoxThreadInternal* impl_;
};

// Whether the calling thread is the thread with that id.
bool isEqualThread(Thread::ThreadId id);
