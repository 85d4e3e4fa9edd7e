#pragma once

// A subscriber to process signals: mask bit 1 SIGPIPE, bit 2 SIGINT. onSignal runs in signal
// context on whatever thread the system chose: it may only record the signal and wake the
// reactor (AsyncHandler::notify); the work, logging included, belongs on the reactor thread.
class SigHandler {
public:
    enum { SIG_PIPE = 1, SIG_INT = 2 };

    SigHandler() = default;
    virtual ~SigHandler();
    SigHandler(const SigHandler&) = delete;
    SigHandler& operator=(const SigHandler&) = delete;

    virtual void onSignal(int mask) = 0;

    bool setSignalHandlerMask(int mask)
    {
        mask_ = mask;
        return true;
    }
    int getSignalHandlerMask() const { return mask_; }
    // Subscribes to the signals of the mask; false when one already has a subscriber.
    bool open();

private:
    int mask_ = 0;
};
