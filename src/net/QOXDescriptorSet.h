#pragma once

#include "net/FD.h"
#include "net/QOXDescriptor.h"

#include <vector>

class DeferredRelease;
class TimeValue;
struct timeval;

// A reactor's registrar: the handle sets given to select, the list of registered descriptors,
// the dispatch of ready descriptors and the removal of those unregistered during a dispatch.
class QOXDescriptorSet {
public:
    QOXDescriptorSet() = default;
    ~QOXDescriptorSet() = default;
    QOXDescriptorSet(const QOXDescriptorSet&) = delete;
    QOXDescriptorSet& operator=(const QOXDescriptorSet&) = delete;

    void add_handle(QOXDescriptor* d);
    void del_handle(QOXDescriptor* d);

    // -2 when nothing is registered (no system call), else select's answer.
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
    void runReleasesAfterPass();

    FD readSet_, writeSet_, excptSet_;
    FD readSelect_, writeSelect_, excptSelect_;
    DescriptorList list_;
    int maxHandle_ = -1; // -1: stale
    bool dispatching_ = false;
    bool removalPending_ = false;
    // Descriptors that join during a walk were not part of its select: their handle numbers
    // may be reused ones whose readiness belonged to a socket just closed.
    unsigned long pass_ = 0;
    int error_ = 0;
    std::vector<DeferredRelease*> releasesAfterPass_;
};
