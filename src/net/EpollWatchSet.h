#pragma once

#include <sys/epoll.h>

#include <array>
#include <vector>

class QOXDescriptor;
class TimeValue;

// The kernel's wait set behind a reactor's registrar: which handles are watched for which
// interest (QOXInterest bits) and on behalf of which descriptor. A wait costs by the handles
// that became ready, not by those watched, and handles of any number can be watched.
class EpollWatchSet {
public:
    // One handle the last wait reported, with the interest it is ready for.
    struct Ready {
        QOXDescriptor* owner;
        int handle;
        unsigned int bits;
    };

    EpollWatchSet();
    ~EpollWatchSet();
    EpollWatchSet(const EpollWatchSet&) = delete;
    EpollWatchSet& operator=(const EpollWatchSet&) = delete;

    // Adds interest in a handle for its owner. A handle another descriptor still holds is taken
    // over: it can only be here again because its old holder lost it to a close. False, with
    // the reason in error(), when the kernel refuses the handle.
    [[nodiscard]] bool watch(int handle, unsigned int bits, QOXDescriptor* owner);
    // Drops interest; answers false (and changes nothing) when the owner no longer holds it.
    bool unwatch(int handle, unsigned int bits, QOXDescriptor* owner);
    bool empty() const { return watched_ == 0; }

    // Waits for readiness at most `wait` (null: no limit); answers the number of ready handles,
    // 0 when the time ran out, -1 on failure (the reason in error()).
    int wait(const TimeValue* wait);
    // Entry i of the last wait (0 <= i < its answer); owner is null for a handle dropped since.
    Ready ready(int i) const;
    int error() const { return error_; }

private:
    struct Watch {
        QOXDescriptor* owner = nullptr;
        unsigned int bits = 0;
    };

    [[nodiscard]] bool control(int operation, int handle, unsigned int bits);
    int waitPrecisely(const TimeValue* wait);
    int waitInMilliseconds(const TimeValue* wait);

    int epoll_;
    std::vector<Watch> watches_; // indexed by handle
    unsigned long watched_ = 0;
    std::array<epoll_event, 256> events_{};
    bool microsecondWait_ = true; // until the kernel says it has no such wait
    int error_ = 0;
};
