// txq7sim demo: a short scenario on the simulated kernel in virtual time. A
// periodic timer's DPC ticks three times, a worker thread waits for an event
// that a one-shot timer's DPC sets, a function runs on the second processor,
// and an IRP makes a round trip to a simulated lower driver that completes
// it 5 ms later from a device action; each step prints the virtual time, and
// the run ends with the verifier's verdict (exit status 1 when it recorded a
// misuse).
#include "commands/Demo.h"

#include "platform/Kernel.h"
#include "sim/kernel/IoManager.h"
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

NTSTATUS irpCompleted(PDEVICE_OBJECT, PIRP pIrp, PVOID context) {
    say(pIrp->PendingReturned ? "completion routine: the IRP came back (it was pending)"
                              : "completion routine: the IRP came back");
    KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED; // the IRP is ours: we free it
}

// Sends one IRP to a simulated lower driver that holds it for 5 ms, as a bus
// does with a transfer, and completes it at DISPATCH_LEVEL.
void irpRoundTrip(sim::Kernel& kernel) {
    PDEVICE_OBJECT pLower = kernel.io().createSimDevice(u"\\Driver\\demo-lower", [&](PDEVICE_OBJECT, PIRP pIrp) {
        IoMarkIrpPending(pIrp);
        kernel.scheduler().scheduleAction(kernel.scheduler().now100ns() + 5 * 10'000, 1, [pIrp] {
            say("lower driver completes the IRP");
            sim::IoManager::completeIrp(pIrp, STATUS_SUCCESS, 4);
        });
        return STATUS_PENDING;
    });
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIRP pIrp = IoAllocateIrp(pLower->StackSize, FALSE);
    PIO_STACK_LOCATION pNext = IoGetNextIrpStackLocation(pIrp);
    pNext->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    IoSetCompletionRoutine(pIrp, irpCompleted, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(pLower, pIrp);
    say(status == STATUS_PENDING ? "IoCallDriver returned STATUS_PENDING" : "IoCallDriver returned");
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    say(NT_SUCCESS(pIrp->IoStatus.Status) ? "main got the IRP back with success" : "main got the IRP back failed");
    IoFreeIrp(pIrp);
    kernel.io().deleteSimDevice(pLower);
}

void scenario(sim::Kernel& kernel) {
    sim::Scheduler& scheduler = kernel.scheduler();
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
    irpRoundTrip(kernel);
    say("main ends");
}

} // namespace

int runDemo(int, char**) {
    sim::Kernel kernel;
    sim::Kernel::Scope scope(kernel);
    std::printf("txq7sim demo: timers, DPCs, a waiting thread and an IRP round trip in virtual time\n");
    sim::RunResult result = kernel.scheduler().runMain([&] { scenario(kernel); });
    kernel.checkLeaks();
    std::printf("run %s at %.3f ms\n", sim::toString(result), double(kernel.scheduler().now100ns()) / 10'000.0);
    if (kernel.verifier().clean()) {
        std::printf("verifier: clean\n");
        return 0;
    }
    std::fputs(kernel.verifier().report().c_str(), stdout);
    return 1;
}
