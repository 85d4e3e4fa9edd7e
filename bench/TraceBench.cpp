// Cost of trace calls that the tracer filters out: the trace macro (isOn first) and a bare log
// call that builds its string arguments before the test.
#include <benchmark/benchmark.h>

#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"
#include "util/Tracer.h"

namespace {

using Trace = TraceFunctor<TraceWrapper>;

constexpr const char* CLASSNAME = "TcpConnection";

class InstalledTracer {
public:
    InstalledTracer() : tracer_(nullptr)
    {
        tracer_.setLogLevel("MAIN");
        tracer_.setLogGroupsInclude("TCP,UDP,SIP");
        previous_ = qox::set_default_logger(&tracer_);
    }
    ~InstalledTracer() { qox::set_default_logger(previous_); }

private:
    Tracer tracer_;
    Tracer* previous_;
};

// The trace macro, refused by its group (MEDIA is not included) or by its level (TCP is, but
// below MAIN).
template <int Group, int Level>
void BM_GuardedFilteredOut(benchmark::State& state)
{
    InstalledTracer installed;
    int value = 42;
    for (auto _ : state) {
        VDC_TRACE(Group, Level, "onInput", "value " + std::to_string(value));
        benchmark::ClobberMemory();
    }
}
BENCHMARK_TEMPLATE(BM_GuardedFilteredOut, TGroup::MEDIA, TLevel::MAIN);
BENCHMARK_TEMPLATE(BM_GuardedFilteredOut, TGroup::TCP, TLevel::DEBUG);

// Without the isOn test the three texts become strings before the tracer can refuse the line.
void BM_UnguardedLogFilteredOut(benchmark::State& state)
{
    InstalledTracer installed;
    for (auto _ : state) {
        Trace::log(TGroup::TCP, TLevel::DEBUG, "TcpConnection", "onInput", "read a block");
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_UnguardedLogFilteredOut);

void BM_NoTracerInstalled(benchmark::State& state)
{
    Tracer* previous = qox::set_default_logger(nullptr);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Trace::isOn(TGroup::TCP, TLevel::SEVERE));
    }
    qox::set_default_logger(previous);
}
BENCHMARK(BM_NoTracerInstalled);

} // namespace

BENCHMARK_MAIN();
