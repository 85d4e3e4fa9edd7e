#pragma once

#include "sdk/base/EntryGate.h"

#include <atomic>

class VdcController;

// The exported API's way to the controller. Every call from the application holds a Pass for as
// long as it uses the controller; vdcStop closes the gate, stops the engine, waits for the passes
// given out before and only then deletes the controller, so that no call is inside it then.
class ControllerGate {
public:
    ControllerGate() = default;
    ControllerGate(const ControllerGate&) = delete;
    ControllerGate& operator=(const ControllerGate&) = delete;

    class Pass {
    public:
        explicit Pass(ControllerGate& gate);
        ~Pass();
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;

        // Null when refused: no controller yet, or a stop has begun.
        VdcController* controller() const { return controller_; }
        // Passes the calling thread holds now: more than one means a call made from inside
        // another (from the log callback, say), which a stop would wait for forever.
        static int heldByThisThread() { return heldHere; }

    private:
        static thread_local int heldHere;

        EntryGate::Entry entry_;
        VdcController* controller_;
    };

    // Admits calls to this controller, which the gate holds until forget().
    void open(VdcController* controller);
    // Admits no further call; answers the controller to the one thread that closed the gate.
    VdcController* close();
    void waitForPasses() { calls_.waitUntilEmpty(); }
    void forget() { held_.store(nullptr, std::memory_order_release); }

    // The held controller, for the engine thread's own callbacks: they run only while the engine
    // thread runs, and the controller is deleted only after that thread has ended.
    VdcController* held() const { return held_.load(std::memory_order_acquire); }

private:
    EntryGate calls_{false};
    std::atomic<VdcController*> held_{nullptr};
};
