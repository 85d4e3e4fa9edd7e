#pragma once

#include "net/EpollWatchSet.h"
#include "net/FD.h"
#include "net/QOXDescriptor.h"

#include <vector>

class DeferredRelease;
class TimeValue;
struct timeval;

// A reactor's registrar: the handles watched in the kernel's wait set, the list of registered
// descriptors, the dispatch of ready descriptors and the removal of those unregistered during a
// dispatch. Each pass costs by the descriptors that are ready, not by those registered. The
// registered sets and the select copies are kept for handles below FD::SIZE, for inspection.
class QOXDescriptorSet {
public:
    QOXDescriptorSet() = default;
    ~QOXDescriptorSet() = default;
    QOXDescriptorSet(const QOXDescriptorSet&) = delete;
    QOXDescriptorSet& operator=(const QOXDescriptorSet&) = delete;

    void add_handle(QOXDescriptor* d);
    void del_handle(QOXDescriptor* d);
    // A descriptor's interest in one of its handles, as its addDescriptor and delDescriptor
    // change it; watch answers false, with the reason in error(), for a handle the kernel
    // refuses.
    [[nodiscard]] bool watch(int handle, unsigned int bits, QOXDescriptor* owner);
    void unwatch(int handle, unsigned int bits, QOXDescriptor* owner);

    // Waits for readiness: -2 when nothing is watched (no system call), else the number of
    // ready handles, 0 when the time ran out, -1 on failure.
    int select(TimeValue* wait);
    // Calls the handlers of the ready descriptors; answers the number of calls.
    int dispatch_handlers();
    // Unlinks the descriptors left with no interest and tells their handlers.
    int remove_handles();
    // Unregisters everything; not while dispatching.
    void reset();

    // Releases held back because this pass walks their descriptors; carried out when it ends.
    void releaseAfterPass(DeferredRelease* release) { releasesAfterPass_.push_back(release); }
    void forgetRelease(DeferredRelease* release);

    int error() const { return error_; }
    int handle_error() const { return 0; }
    bool dispatching() const { return dispatching_; }
    int getMax();

    FD& readSet() { return readSet_; }
    FD& writeSet() { return writeSet_; }
    FD& excptSet() { return excptSet_; }
    FD& readSelect() { return readSelect_; }
    FD& writeSelect() { return writeSelect_; }
    FD& excptSelect() { return excptSelect_; }

    static void convert(const TimeValue& from, timeval& to);

    // Debug aids.
    void verify();
    void dump(unsigned int which);

private:
    void dispatchOne(QOXDescriptor* d, int& count);
    void collectReady(int count);
    void runReleasesAfterPass();

    EpollWatchSet watchSet_;
    FD readSet_, writeSet_, excptSet_;
    FD readSelect_, writeSelect_, excptSelect_;
    DescriptorList list_;
    unsigned long nextListOrder_ = 0;
    int maxHandle_ = -1; // -1: stale
    bool dispatching_ = false;
    bool removalPending_ = false;
    // The descriptors the last wait found ready. A descriptor that joins during a walk is not
    // among them: its handle number may be a reused one whose readiness belonged to a socket
    // just closed.
    std::vector<QOXDescriptor*> ready_;
    std::vector<QOXDescriptor*> walking_;
    unsigned long waitNumber_ = 0;
    int error_ = 0;
    std::vector<DeferredRelease*> releasesAfterPass_;
};
