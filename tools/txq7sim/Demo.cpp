// txq7sim demo: a short scenario on the simulated kernel in virtual time. A
// periodic timer's DPC ticks three times, a worker thread waits for an event
// that a one-shot timer's DPC sets, a function runs on the second processor
// and a device action completes on the clock; each step prints the virtual
// time, and the run ends with the verifier's verdict (exit status 1 when it
// recorded a misuse).
#include "Demo.h"

#include "platform/Kernel.h"
#include "sim/kernel/Kernel.h"
#include "sim/kernel/Scheduler.h"

#include <cstdio>

namespace {

void say(const char* what) {
    std::printf("%9.3f ms  cpu %u  IRQL %u  %s\n", double(KeQueryInterruptTime()) / 10'000.0,
                unsigned(KeGetCurrentProcessorNumber()), unsigned(KeGetCurrentIrql()), what);
}

struct DemoState {
    KTIMER tickTimer;
    KDPC tickDpc;
    LONG volatile ticks = 0;
    KTIMER wakeTimer;
    KDPC wakeDpc;
    KEVENT wakeEvent;
};

VOID tick(PKDPC, PVOID context, PVOID, PVOID) {
    auto* state = static_cast<DemoState*>(context);
    InterlockedIncrement(&state->ticks);
    say("tick DPC");
}

VOID wake(PKDPC, PVOID context, PVOID, PVOID) {
    say("wake DPC sets the worker's event");
    KeSetEvent(&static_cast<DemoState*>(context)->wakeEvent, 0, FALSE);
}

void scenario(sim::Scheduler& scheduler) {
    DemoState state;
    KeInitializeTimer(&state.tickTimer);
    KeInitializeDpc(&state.tickDpc, tick, &state);
    KeInitializeTimer(&state.wakeTimer);
    KeInitializeDpc(&state.wakeDpc, wake, &state);
    KeInitializeEvent(&state.wakeEvent, NotificationEvent, FALSE);

    LARGE_INTEGER due;
    due.QuadPart = -10 * 10'000; // 10 ms from now
    KeSetTimerEx(&state.tickTimer, due, 10, &state.tickDpc);
    say("main sets a 10 ms periodic timer");

    sim::ThreadId worker = scheduler.spawn("worker", [&] {
        say("worker waits for its event");
        KeWaitForSingleObject(&state.wakeEvent, Executive, KernelMode, FALSE, nullptr);
        say("worker woke");
    });
    due.QuadPart = -25 * 10'000;
    KeSetTimer(&state.wakeTimer, due, &state.wakeDpc);
    scheduler.queueOnProcessor(1, [] { say("function queued on processor 1"); });
    scheduler.scheduleAction(30 * 10'000, 1, [] { say("device action completes"); });

    while (InterlockedCompareExchange(&state.ticks, 0, 0) < 3) {
        LARGE_INTEGER interval;
        interval.QuadPart = -5 * 10'000;
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
    KeCancelTimer(&state.tickTimer);
    say("main cancelled the periodic timer after three ticks");
    scheduler.join(worker);
    LARGE_INTEGER interval;
    interval.QuadPart = -10 * 10'000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    KeFlushQueuedDpcs();
    say("main ends");
}

} // namespace

int runDemo(int, char**) {
    sim::Kernel kernel;
    sim::Kernel::Scope scope(kernel);
    std::printf("txq7sim demo: timers, DPCs, a waiting thread and a device action in virtual time\n");
    sim::RunResult result = kernel.scheduler().runMain([&] { scenario(kernel.scheduler()); });
    kernel.checkLeaks();
    std::printf("run %s at %.3f ms\n", sim::toString(result), double(kernel.scheduler().now100ns()) / 10'000.0);
    if (kernel.verifier().clean()) {
        std::printf("verifier: clean\n");
        return 0;
    }
    std::fputs(kernel.verifier().report().c_str(), stdout);
    return 1;
}
