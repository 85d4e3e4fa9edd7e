#include "net/EpollWatchSet.h"

#include "net/QOXDescriptor.h"
#include "thread/TimeValue.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

namespace {

// What select would have reported the handle ready for: errors and hang-ups make it readable,
// errors writable, priority data exceptional.
unsigned int interestOf(uint32_t events)
{
    unsigned int bits = 0;
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0)
        bits |= QOX_READ;
    if ((events & (EPOLLOUT | EPOLLERR)) != 0)
        bits |= QOX_WRITE;
    if ((events & EPOLLPRI) != 0)
        bits |= QOX_EXCEPT;
    return bits;
}

uint32_t eventsOf(unsigned int bits)
{
    uint32_t events = 0;
    if ((bits & QOX_READ) != 0)
        events |= EPOLLIN;
    if ((bits & QOX_WRITE) != 0)
        events |= EPOLLOUT;
    if ((bits & QOX_EXCEPT) != 0)
        events |= EPOLLPRI;
    return events;
}

bool negative(const TimeValue& t)
{
    return t.sec() < 0 || (t.sec() == 0 && t.usec() < 0);
}

} // namespace

EpollWatchSet::EpollWatchSet() : epoll_(::epoll_create1(EPOLL_CLOEXEC))
{
    if (epoll_ == -1)
        error_ = errno;
}

EpollWatchSet::~EpollWatchSet()
{
    if (epoll_ != -1)
        ::close(epoll_);
}

bool EpollWatchSet::control(int operation, int handle, unsigned int bits)
{
    epoll_event event{};
    event.events = eventsOf(bits);
    event.data.fd = handle;
    if (::epoll_ctl(epoll_, operation, handle, &event) == 0)
        return true;
    error_ = errno;
    return false;
}

bool EpollWatchSet::watch(int handle, unsigned int bits, QOXDescriptor* owner)
{
    bits &= QOX_ALL;
    if (handle < 0) {
        error_ = EBADF;
        return false;
    }
    if (bits == 0)
        return true;
    if (static_cast<size_t>(handle) >= watches_.size())
        watches_.resize(static_cast<size_t>(handle) + 1);
    Watch& w = watches_[static_cast<size_t>(handle)];
    const unsigned int held = w.owner == owner ? w.bits : 0;
    const unsigned int wanted = held | bits;
    // The kernel forgets a handle when it is closed, so what the table says may be stale.
    const bool known = w.owner != nullptr;
    const int first = known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    const int second = known ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    const int mismatch = known ? ENOENT : EEXIST;
    if (!control(first, handle, wanted) && !(error_ == mismatch && control(second, handle, wanted)))
        return false;
    if (!known)
        ++watched_;
    w.owner = owner;
    w.bits = wanted;
    return true;
}

bool EpollWatchSet::unwatch(int handle, unsigned int bits, QOXDescriptor* owner)
{
    if (handle < 0 || static_cast<size_t>(handle) >= watches_.size())
        return false;
    Watch& w = watches_[static_cast<size_t>(handle)];
    if (w.owner != owner || owner == nullptr)
        return false;
    w.bits &= ~bits;
    if (w.bits != 0) {
        (void)control(EPOLL_CTL_MOD, handle, w.bits);
        return true;
    }
    // Fails harmlessly for a handle already closed: the kernel dropped it then.
    (void)control(EPOLL_CTL_DEL, handle, 0);
    w.owner = nullptr;
    --watched_;
    return true;
}

int EpollWatchSet::wait(const TimeValue* wait)
{
    if (epoll_ == -1)
        return -1;
    int n;
    if (microsecondWait_) {
        n = waitPrecisely(wait);
        // Kernels before 5.11 lack the precise wait, and some sandboxes refuse calls they do not
        // know; the choice is made once, since errno on later passes belongs to other calls.
        if (n == -1 && (errno == ENOSYS || errno == EPERM)) {
            microsecondWait_ = false;
            n = waitInMilliseconds(wait);
        }
    } else {
        n = waitInMilliseconds(wait);
    }
    if (n == -1)
        error_ = errno;
    return n;
}

int EpollWatchSet::waitPrecisely(const TimeValue* wait)
{
    timespec limit{};
    if (wait != nullptr && !negative(*wait))
        limit = {wait->sec() + wait->usec() / 1000000, (wait->usec() % 1000000) * 1000};
    return ::epoll_pwait2(epoll_, events_.data(), static_cast<int>(events_.size()), wait != nullptr ? &limit : nullptr,
                          nullptr);
}

int EpollWatchSet::waitInMilliseconds(const TimeValue* wait)
{
    int milliseconds = -1;
    if (wait != nullptr) {
        const long long usec = negative(*wait) ? 0 : wait->sec() * 1000000LL + wait->usec();
        // Rounded up: waking before a timer is due would only make the pass wait again.
        const long long rounded = (usec + 999) / 1000;
        milliseconds = rounded > INT_MAX ? INT_MAX : static_cast<int>(rounded);
    }
    return ::epoll_wait(epoll_, events_.data(), static_cast<int>(events_.size()), milliseconds);
}

EpollWatchSet::Ready EpollWatchSet::ready(int i) const
{
    const epoll_event& event = events_[static_cast<size_t>(i)];
    const int handle = event.data.fd;
    const Watch& w = watches_[static_cast<size_t>(handle)];
    unsigned int bits = interestOf(event.events) & w.bits;
    // A hang-up on a handle watched only for writing, say, is reported on every wait; the
    // handler finds out by its own call rather than the loop spinning.
    if (bits == 0)
        bits = w.bits;
    return {w.owner, handle, bits};
}
