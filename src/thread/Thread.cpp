/*
 * Runs a Runnable on a POSIX thread and lets others start it, wait for it and ask how far it has
 * got. Thread forwards to an internal object whose flags and id are shared between the starter,
 * the waiters and the new thread under mutex_. The new thread goes from threadProc to body, which
 * sets the priority, runs the work and calls finish. A joinable thread is joined by wait or
 * detached by the destructor, while a deleteOnExit thread is created detached and frees both
 * objects at its end.
 */
#include "thread/Thread.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "thread/Guard.h"
#include "thread/Mutex.h"
#include "thread/Runnable.h"
#include "thread/TimeValue.h"
#include "thread/TimerUtil.h"
#include "util/MessageQueue.h"
#include "util/TraceFunctor.h"

// The expression is passed as text too, in the form the thread module has always printed.
#define THREAD_ASSERT(expression, text, message)                                                                       \
    do {                                                                                                               \
        if (!(expression)) {                                                                                           \
            std::fprintf(stderr, "Assertion failed in %s at line %d, ASSERT(%s), Msg=%s\n",                            \
                         "../../src/thread/ThreadImpl", __LINE__, text, #message);                                     \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (0)

namespace {
int niceValue(Thread::Priority p)
{
    // Linux cuts 20 to 19, its highest nice value, and going below 0 normally needs a privilege.
    switch (p) {
    case Thread::LOW:
        return 20;
    case Thread::HIGH:
        return -20;
    default:
        return 0;
    }
}

const char* const CLASSNAME = "qoxThreadInternal";
} // namespace

// The platform thread behind a Thread. A deleteOnExit thread frees its Thread and this object
// itself when it ends.
class qoxThreadInternal {
public:
    qoxThreadInternal(Runnable* runnable, Thread* owner, bool deleteOnExit)
        : runnable_(runnable),
          owner_(owner),
          deleteOnExit_(deleteOnExit),
          queue_(0, true)
    {
    }

    virtual ~qoxThreadInternal()
    {
        Guard lock(mutex_);
        bool neverJoined = !joined_;
        joined_ = true;
        // A joinable thread that was never waited for is detached, so that the system reclaims its
        // resources when it ends.
        if (started_ && neverJoined && !deleteOnExit_ && id_ != 0)
            pthread_detach(id_);
    }

    // Called only when no Runnable was given.
    virtual void run() {}
    virtual void cleanup() {}

    bool start(Thread::Priority p)
    {
        {
            Guard lock(mutex_);
            // Checked and set under one lock, so of two callers only one creates the thread; the
            // other gets true at once.
            if (started_)
                return true;
            started_ = true;
            priority_ = p;
        }
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setdetachstate(&attributes, deleteOnExit_ ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
        bool detached = deleteOnExit_;
        pthread_t id{};
        // A joinable thread's id is recorded under the lock before anyone can wait for it; a
        // detached thread may already have ended and freed this object once the call returns.
        if (!detached)
            mutex_.acquire();
        int rc = pthread_create(&id, &attributes, &qoxThreadInternal::threadProc, this);
        pthread_attr_destroy(&attributes);
        if (detached) {
            if (rc == 0)
                return true;
            // Creation failed, so no thread exists that could have freed this object, and the lock
            // can be taken for the shared failure path.
            mutex_.acquire();
        }
        if (rc != 0) {
            // Taken back so that start can be tried again.
            started_ = false;
            mutex_.release();
            std::printf("Failed to create thread\n");
            return false;
        }
        id_ = id;
        mutex_.release();
        return true;
    }

    bool wait()
    {
        pthread_t id{};
        {
            Guard lock(mutex_);
            // Only the first caller joins. A later one gets true at once, even while the thread is
            // still running.
            if (joined_)
                return true;
            joined_ = true;
            // Both checks abort the process: a thread cannot wait for its own end, and a detached
            // thread cannot be joined.
            THREAD_ASSERT(!isEqualThread(id_), "!isEqualThread(get_id())", "Cannot join with self");
            THREAD_ASSERT(!deleteOnExit_, "!deleteOnExit", "Cannot join with detached thread");
            if (!started_)
                return true;
            id = id_;
        }
        // Joined without the lock, because the ending thread needs mutex_ in finish; holding it
        // here would leave both waiting for ever.
        pthread_join(id, nullptr);
        Guard lock(mutex_);
        // The system may give the id to a new thread after the join, so it is forgotten.
        id_ = 0;
        return true;
    }

    bool isStarted() { return flag(started_); }
    bool isFinished() { return flag(finished_); }
    bool isRunning()
    {
        Guard lock(mutex_);
        return started_ && !finished_;
    }
    Thread::ThreadId id()
    {
        Guard lock(mutex_);
        return id_;
    }

    MessageQueue* queue() { return &queue_; }

private:
    static void* threadProc(void* argument)
    {
        static_cast<qoxThreadInternal*>(argument)->body();
        return nullptr;
    }

    void body()
    {
        if (deleteOnExit_) {
            Guard lock(mutex_);
            // A detached thread records its own id, since start must not touch the object after a
            // successful creation.
            id_ = pthread_self();
        }
        applyPriority();
        try {
            if (runnable_ != nullptr) {
                runnable_->run(owner_);
            } else {
                run();
            }
        } catch (...) {
            // An exception leaving the thread function would end the whole process, so it is
            // logged and the thread still reaches finish.
            VDC_TRACE(TGroup::UTIL, TLevel::WARNING, "threadproc", "", "run() threw exception");
        }
        finish();
    }

    void applyPriority()
    {
        // On Linux the nice value belongs to the thread whose kernel id is given.
        if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), niceValue(priority_)) != 0) {
            VDC_TRACE(TGroup::UTIL, TLevel::WARNING, "threadproc", "", "Failed to set priority");
        }
    }

    void finish()
    {
        try {
            cleanup();
        } catch (...) {
            VDC_TRACE(TGroup::UTIL, TLevel::WARNING, "threadproc", "", "cleanup() threw exception");
        }
        {
            Guard lock(mutex_);
            // Set after cleanup, so isFinished implies that cleanup is over. The guard's scope
            // closes before the deletion below, which destroys mutex_.
            finished_ = true;
        }
        if (deleteOnExit_) {
            // destroy clears the owner's impl_ before deleting it, so this object is still alive
            // for the next line and is deleted once.
            owner_->destroy();
            delete this;
        }
    }

    // Takes a reference so that the flag is read under the lock; by value it would be copied
    // before the lock is held.
    bool flag(const bool& value)
    {
        Guard lock(mutex_);
        return value;
    }

    Runnable* runnable_;
    Thread* owner_;
    Thread::ThreadId id_ = 0;
    bool deleteOnExit_;
    bool started_ = false;
    bool finished_ = false;
    bool joined_ = false;
    Thread::Priority priority_ = Thread::NORMAL;
    Mutex mutex_;
    MessageQueue queue_;
};

Thread::Thread(Runnable* runnable, bool deleteOnExit) : impl_(new qoxThreadInternal(runnable, this, deleteOnExit)) {}

Thread::~Thread()
{
    delete impl_;
}

bool Thread::start(Priority p)
{
    return impl_->start(p);
}

bool Thread::wait()
{
    return impl_->wait();
}

// Both arguments are ignored and the wait has no time limit.
bool Thread::wait(int, int)
{
    return impl_->wait();
}

bool Thread::isStarted() const
{
    return impl_->isStarted();
}

bool Thread::isFinished() const
{
    return impl_->isFinished();
}

bool Thread::isRunning() const
{
    return impl_->isRunning();
}

Thread::ThreadId Thread::getThreadId() const
{
    return impl_->id();
}

Thread::ThreadId Thread::getCurrentThreadId()
{
    return pthread_self();
}

Thread::ThreadId Thread::thr_self()
{
    return pthread_self();
}

void Thread::sleep(int seconds, int milliseconds)
{
    // Milliseconds become microseconds: sleep(1, 250) passes 1 and 250000.
    TimerUtil::sleep(TimeValue(seconds, static_cast<long>(milliseconds) * 1000));
}

bool Thread::setPriority(Priority p)
{
    // The id 0 means the caller, which on Linux is the calling thread alone.
    return setpriority(PRIO_PROCESS, 0, niceValue(p)) == 0;
}

MessageQueue* Thread::msg_queue()
{
    return impl_->queue();
}

int Thread::putq(MessageBlock* b, const TimeValue* timeout)
{
    return msg_queue()->enqueue(b, timeout);
}

int Thread::getq(MessageBlock*& b, const TimeValue* timeout)
{
    return msg_queue()->dequeue(b, timeout);
}

void Thread::destroy()
{
    // Cleared first so that the destructor deletes nothing; the internal object is still running
    // finish and deletes itself.
    impl_ = nullptr;
    delete this;
}

bool isEqualThread(Thread::ThreadId id)
{
    return pthread_equal(id, pthread_self()) != 0;
}
