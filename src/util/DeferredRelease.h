#pragma once

#include <functional>

class QOXDescriptor;

// Frees an object that the reactor or its own code may still be using, at the first moment it is
// safe: at once, after the reactor's current dispatch pass when that pass is still walking the
// object's descriptor, or when the last Hold on the object's own work ends. The owner embeds one,
// calls release() where it would delete itself and never deletes itself otherwise; after
// release() the owner belongs to this and must not be touched by the caller.
class DeferredRelease {
public:
    // `free` deletes the owner. `descriptor`, when given, is the one a dispatch pass may walk.
    explicit DeferredRelease(std::function<void()> free, QOXDescriptor* descriptor = nullptr);
    ~DeferredRelease();
    DeferredRelease(const DeferredRelease&) = delete;
    DeferredRelease& operator=(const DeferredRelease&) = delete;

    void release();
    bool requested() const { return requested_; }

    // Marks the owner's own work on the stack (a timer callback that calls out to a listener,
    // say): a release asked for meanwhile is carried out when the outermost Hold ends.
    class Hold {
    public:
        explicit Hold(DeferredRelease& release);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        DeferredRelease& release_;
    };

    // Called by the reactor once the pass that held the release back has ended.
    void passEnded();

private:
    bool dispatchWalking() const;
    void freeOwner();

    std::function<void()> free_;
    QOXDescriptor* descriptor_;
    int holds_ = 0;
    bool requested_ = false;
    bool waitingForPass_ = false;
};
