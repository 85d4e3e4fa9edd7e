#pragma once

#include <atomic>

class Tracer;

// Holds the process-wide default tracer (none at load).
class TraceWrapper {
public:
    Tracer* operator()() const { return tracer_.load(std::memory_order_acquire); }
    Tracer* exchange(Tracer* tracer) { return tracer_.exchange(tracer, std::memory_order_acq_rel); }

private:
    std::atomic<Tracer*> tracer_{nullptr};
};
