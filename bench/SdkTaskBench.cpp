// SDK task hand-overs per second from an application thread: how many exported-API calls the
// engine thread can serve while the caller waits for each one.

#include "sdk/base/TessaronClient.h"
#include "sdk/base/VdcSdkTask.h"
#include "sdk/base/vdcSdk.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

VdcConfigTable* config = nullptr;

class NoopTask : public VdcSdkTask {
public:
    int run(std::string&) override { return 1; }
};

void ignoreEvent(void*, VdcEventState, VdcEventSubState, const char*) {}

// The bare hand-over: wake the engine thread, run an empty task there, meet at the barrier.
void BM_HandOverEmptyTask(benchmark::State& state)
{
    TessaronClient* client = TessaronClient::instance();
    for (auto _ : state) {
        benchmark::DoNotOptimize(client->executeSdkTask(new NoopTask));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandOverEmptyTask)->UseRealTime();

// A whole exported-API getter as the application calls it through the configuration table.
void BM_ConfigTableGetter(benchmark::State& state)
{
    int port = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(config->vdcGetSipPort(&port));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConfigTableGetter)->UseRealTime();

// A text getter: the value travels back and is copied into the caller's buffer.
void BM_ConfigTableTextGetter(benchmark::State& state)
{
    char buffer[256];
    for (auto _ : state) {
        benchmark::DoNotOptimize(config->vdcGetStunServerAddresses(buffer, sizeof buffer));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConfigTableTextGetter)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    char dir[] = "/tmp/vdc-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    VdcInitParams params{dir, 0, nullptr, nullptr};
    config = do_VdcInitialize(2, 1, &params);
    VdcCallbacks callbacks{ignoreEvent};
    char error[1024] = "";
    VdcStackTable* stack = config != nullptr ? vdcStart(&callbacks, nullptr, error, sizeof error) : nullptr;
    if (stack == nullptr) {
        std::fprintf(stderr, "the engine did not start: %s\n", error);
        return 1;
    }
    config->vdcSetStunServerAddresses("stun1.example:3478,stun2.example:3478");

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    stack->vdcStop();
    std::string cleanup = std::string("rm -rf '") + dir + "'";
    return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
