// The cost of the simulated kernel's scheduling on virtual time, per
// operation: a DPC queued from PASSIVE_LEVEL (two baton handovers: to the
// processor and back), a thread ping-pong over two synchronization events
// (two handovers per round), and a delay that needs no handover (the clock
// just moves). Scenario tests pay these per packet, so they bound how fast a
// whole-driver run can go.
//
// Google Benchmark picks the iteration count from the machine's speed, so
// each run's kernel is given limits for the most iterations it can pick: a
// fast machine never ends a run at the step or virtual-time limit, and a run
// that ends any other way than finished is reported as an error.
#include "platform/Kernel.h"
#include "sim/kernel/Kernel.h"
#include "sim/kernel/Scheduler.h"

#include <benchmark/benchmark.h>

namespace {

VOID countRun(PKDPC, PVOID context, PVOID, PVOID) { ++*static_cast<int64_t*>(context); }

// Google Benchmark never runs more iterations than this in one run.
constexpr uint64_t kIterationsMax = 1'000'000'000;
// Scheduling steps and virtual time one iteration of these benchmarks takes
// at most, with room to spare (a handover is one step each way).
constexpr uint64_t kStepsPerIterationMax = 8;
constexpr uint64_t kVirtualTimePerIterationMax100ns = 8;

sim::KernelOptions benchKernelOptions() {
    sim::KernelOptions options;
    options.stepLimit = kIterationsMax * kStepsPerIterationMax;
    options.virtualTimeLimit100ns = kIterationsMax * kVirtualTimePerIterationMax100ns;
    return options;
}

template <typename Body>
void runOnSimulatedThread(benchmark::State& state, Body body) {
    sim::Kernel kernel(benchKernelOptions());
    sim::Kernel::Scope scope(kernel);
    const sim::RunResult result = kernel.scheduler().runMain([&] { body(state); });
    if (result != sim::RunResult::Finished) {
        state.SkipWithError(sim::toString(result));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_DpcQueuedFromPassiveLevel(benchmark::State& state) {
    runOnSimulatedThread(state, [](benchmark::State& s) {
        int64_t runs = 0;
        KDPC dpc;
        KeInitializeDpc(&dpc, countRun, &runs);
        for (auto _ : s) {
            KeInsertQueueDpc(&dpc, nullptr, nullptr);
        }
        benchmark::DoNotOptimize(runs);
    });
}
BENCHMARK(BM_DpcQueuedFromPassiveLevel);

void BM_ThreadPingPong(benchmark::State& state) {
    runOnSimulatedThread(state, [](benchmark::State& s) {
        KEVENT ping;
        KEVENT pong;
        KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
        KeInitializeEvent(&pong, SynchronizationEvent, FALSE);
        bool stop = false;
        sim::Scheduler& scheduler = sim::Kernel::current().scheduler();
        sim::ThreadId partner = scheduler.spawn("partner", [&] {
            for (;;) {
                KeWaitForSingleObject(&ping, Executive, KernelMode, FALSE, nullptr);
                if (stop) {
                    return;
                }
                KeSetEvent(&pong, 0, FALSE);
            }
        });
        for (auto _ : s) {
            KeSetEvent(&ping, 0, FALSE);
            KeWaitForSingleObject(&pong, Executive, KernelMode, FALSE, nullptr);
        }
        stop = true;
        KeSetEvent(&ping, 0, FALSE);
        scheduler.join(partner);
    });
}
BENCHMARK(BM_ThreadPingPong);

void BM_DelayWithoutHandover(benchmark::State& state) {
    runOnSimulatedThread(state, [](benchmark::State& s) {
        LARGE_INTEGER interval;
        interval.QuadPart = -1; // 100 ns, so the run's virtual-time limit is far
        for (auto _ : s) {
            KeDelayExecutionThread(KernelMode, FALSE, &interval);
        }
    });
}
BENCHMARK(BM_DelayWithoutHandover);

} // namespace
