/*
 * Wraps an error-checking POSIX mutex and turns its error codes into the small result numbers of
 * Mutex. Mutex forwards each call to an internal object; where none could be made, impl_ is null
 * and locking calls answer 5. Giving the mutex a name switches on printed trace lines.
 */
#include "thread/Mutex.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {
unsigned int traceId()
{
    // Cut to unsigned int for printing only; two threads could show the same number, so it must
    // not serve as an identity.
    return static_cast<unsigned int>(pthread_self());
}
} // namespace

// The POSIX mutex behind a Mutex. Error checking lets a second acquire on the owning thread and
// a release by a stranger be reported instead of hanging or corrupting the lock.
class qoxMutexInternal {
public:
    qoxMutexInternal()
    {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
        ready_ = pthread_mutex_init(&mutex_, &attributes) == 0;
        pthread_mutexattr_destroy(&attributes);
    }
    ~qoxMutexInternal()
    {
        if (ready_)
            pthread_mutex_destroy(&mutex_);
    }

    bool ready() const { return ready_; }
    pthread_mutex_t* handle() { return &mutex_; }

    int acquire()
    {
        // Printed before the lock is tried, so a thread stuck here has left a line without an
        // outcome.
        trace("qoxMutexInternal::acquire()  Mutex=%s, tid=%u\n");
        int rc = pthread_mutex_lock(&mutex_);
        return outcome("qoxMutexInternal::acquire()", rc, EDEADLK, " DEADLOCK", 2);
    }

    int tryacquire()
    {
        trace("qoxMutexInternal::tryacquire()  Mutex=%s, tid=%u\n");
        int rc = pthread_mutex_trylock(&mutex_);
        return outcome("qoxMutexInternal::tryacquire()", rc, EBUSY, " BUSY", 3);
    }

    int release()
    {
        trace("qoxMutexInternal::release()  Mutex=%s, tid=%u\n");
        int rc = pthread_mutex_unlock(&mutex_);
        if (rc == 0)
            return 0;
        // EPERM is the error-checking mutex's answer to a thread that does not hold it.
        return rc == EPERM ? 4 : 5;
    }

    // Cuts the name to ten characters and the terminator: "receive-queue" is kept as "receive-qu".
    // Null or empty text turns tracing off.
    void setName(const char* name) { std::snprintf(name_, sizeof name_, "%s", name != nullptr ? name : ""); }

private:
    void trace(const char* format) const
    {
        if (name_[0] != '\0')
            std::printf(format, name_, traceId());
    }

    // Maps the platform's answer to a result code, printing the outcome for a named mutex.
    int outcome(const char* operation, int rc, int expectedFailure, const char* failureWord, int failureCode) const
    {
        const char* word = " OK";
        int code = 0;
        // The failure the caller expects is tested first and gets its own code: EBUSY gives 3 for
        // tryacquire, but would end as 5 for acquire.
        if (rc == expectedFailure) {
            word = failureWord;
            code = failureCode;
        } else if (rc == EINVAL) {
            word = " ERROR";
            code = 5;
        } else if (rc != 0) {
            word = " ERROR2";
            code = 5;
        }
        if (name_[0] != '\0')
            std::printf("%s%s  Mutex=%s, tid=%u\n", operation, word, name_, traceId());
        return code;
    }

    pthread_mutex_t mutex_;
    bool ready_ = false;
    char name_[11] = {};
};

Mutex::Mutex(qoxMutexType type)
{
    // Leaves impl_ null, so IsOk is false and nativeHandle gives null.
    if (type == 1)
        return;
    impl_ = new qoxMutexInternal();
    if (!impl_->ready()) {
        delete impl_;
        impl_ = nullptr;
    }
}

Mutex::~Mutex()
{
    delete impl_;
}

int Mutex::acquire()
{
    return impl_ != nullptr ? impl_->acquire() : 5;
}

int Mutex::tryacquire()
{
    return impl_ != nullptr ? impl_->tryacquire() : 5;
}

int Mutex::release()
{
    return impl_ != nullptr ? impl_->release() : 5;
}

void Mutex::setName(const char* name)
{
    if (impl_ != nullptr)
        impl_->setName(name);
}

pthread_mutex_t* Mutex::nativeHandle()
{
    return impl_ != nullptr ? impl_->handle() : nullptr;
}
