// The render backlog (PendingEventList) with a long queue: the argument is
// how many events wait in it, as when a flood of events meets a slow device.
// Each round pushes one event behind them and pops the first, so the backlog
// stays that long; the cost per event should not grow with the queue, since
// both run at DISPATCH_LEVEL for every event a stream sends. The figure to
// compare across arguments is ns/event.
#include "dmus/PendingEventList.h"
#include "tests/support/RealClockKernel.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

VOID noRetry(PKDPC, PVOID, PVOID, PVOID) {}

void BM_BacklogPushPopBehindQueuedEvents(benchmark::State& state) {
    const ULONG queued = ULONG(state.range(0));
    txq7test::RealClockKernel kernel;
    PendingEventList list;
    list.init(&noRetry, nullptr);
    // One event more than stays queued: the one in flight each round.
    std::vector<DMUS_KERNEL_EVENT> events(queued + 1);
    for (ULONG i = 0; i < queued; ++i) {
        events[i] = DMUS_KERNEL_EVENT{};
        events[i].cbEvent = 3;
        list.push(&events[i]);
    }
    // The first pop moves them all into the private list; the event goes
    // back to the front, so the queue holds `queued` events in sending order.
    list.pushFront(list.pop());
    PDMUS_KERNEL_EVENT pNext = &events[queued];
    *pNext = DMUS_KERNEL_EVENT{};
    pNext->cbEvent = 3;
    for (auto _ : state) {
        list.push(pNext);
        pNext = list.pop();
        benchmark::DoNotOptimize(pNext);
    }
    state.counters["ns/event"] = benchmark::Counter(double(state.iterations()),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // Every event is ours; the backlog lets go of them without an allocator.
    list.shutdown(nullptr);
}

} // namespace

BENCHMARK(BM_BacklogPushPopBehindQueuedEvents)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);
