// Work items of the simulated I/O manager: the routine runs later, on a
// thread of its own at PASSIVE_LEVEL, with a reference on the item's device
// object; and the misuses the verifier records: an item queued twice, freed
// while queued, still allocated when its device object is deleted, or never
// freed; the pool's fault injection refuses the allocation like any block.
#include "support/KernelFixture.h"

#include "sim/kernel/IoManager.h"
#include "sim/kernel/Pool.h"
#include "usb/KernelWait.h"

#include <gtest/gtest.h>

namespace {

// The starting values differ from what the checks expect, for example HIGH_LEVEL against
// PASSIVE_LEVEL, so a routine that never ran can't pass by accident.
struct Seen {
    int runs = 0;
    KIRQL irql = HIGH_LEVEL;
    sim::ThreadId thread = 0;
    PDEVICE_OBJECT pDevice = nullptr;
    LONG references = 0;
};

class WorkItemTest : public txq7test::KernelTest {
protected:
    // The dispatch routine completes any IRP with success, but no case here sends one. The caller
    // has to delete the device itself.
    PDEVICE_OBJECT makeDevice() {
        return kernel().io().createSimDevice(u"\\Driver\\workitems", [](PDEVICE_OBJECT, PIRP pIrp) {
            return sim::IoManager::completeIrp(pIrp, STATUS_SUCCESS);
        });
    }
    // Runs on the work item's thread and writes through `pContext`, so the caller's `Seen` must
    // stay alive until the routine has run. The reference count is sampled here because the
    // reference is gone once the routine returns.
    static VOID NTAPI note(PDEVICE_OBJECT pDevice, PVOID pContext) {
        Seen& seen = *static_cast<Seen*>(pContext);
        ++seen.runs;
        seen.irql = KeGetCurrentIrql();
        seen.thread = sim::Kernel::current().scheduler().currentThread();
        seen.pDevice = pDevice;
        seen.references = sim::Kernel::current().io().referenceCount(pDevice);
    }
};

TEST_F(WorkItemTest, RoutineRunsLaterAtPassiveLevelOnItsOwnThreadHoldingTheDevice) {
    runMain([&] {
        PDEVICE_OBJECT pDevice = makeDevice();
        PIO_WORKITEM pItem = IoAllocateWorkItem(pDevice);
        ASSERT_NE(pItem, nullptr);
        Seen seen;
        // Queueing happens at DISPATCH_LEVEL, so the PASSIVE_LEVEL seen later belongs to the
        // worker and is not inherited from the caller.
        scheduler().runAtIrql(DISPATCH_LEVEL, [&] { IoQueueWorkItem(pItem, note, DelayedWorkQueue, &seen); });
        EXPECT_EQ(seen.runs, 0) << "not inside the queueing";
        sleepMs(1);
        EXPECT_EQ(seen.runs, 1);
        EXPECT_EQ(seen.irql, PASSIVE_LEVEL);
        EXPECT_NE(seen.thread, scheduler().currentThread());
        EXPECT_EQ(seen.pDevice, pDevice);
        EXPECT_EQ(seen.references, 1) << "the I/O manager's reference while the routine runs";
        // The count goes from 1 inside the routine back to 0 after it, so the reference lasts no
        // longer than the run.
        EXPECT_EQ(kernel().io().referenceCount(pDevice), 0);
        IoQueueWorkItem(pItem, note, DelayedWorkQueue, &seen);
        sleepMs(1);
        EXPECT_EQ(seen.runs, 2) << "an item that ran may be queued again";
        IoFreeWorkItem(pItem);
        kernel().io().deleteSimDevice(pDevice);
    });
}

TEST_F(WorkItemTest, RoutineMayFreeItsOwnItem) {
    runMain([&] {
        PDEVICE_OBJECT pDevice = makeDevice();
        PIO_WORKITEM pItem = IoAllocateWorkItem(pDevice);
        // The item is passed as its own context, which gives the routine the pointer to free. The
        // live count of zero afterwards shows the item is gone even though it was freed from
        // within its own run.
        IoQueueWorkItem(
            pItem, [](PDEVICE_OBJECT, PVOID pContext) { IoFreeWorkItem(static_cast<PIO_WORKITEM>(pContext)); },
            DelayedWorkQueue, pItem);
        sleepMs(1);
        EXPECT_EQ(kernel().io().liveWorkItemCount(), 0u);
        kernel().io().deleteSimDevice(pDevice);
    });
}

TEST_F(WorkItemTest, MisusesAreRecorded) {
    runMain([&] {
        PDEVICE_OBJECT pDevice = makeDevice();
        Seen seen;
        PIO_WORKITEM pItem = IoAllocateWorkItem(pDevice);
        IoQueueWorkItem(pItem, note, DelayedWorkQueue, &seen);
        // No sleep lies between the two calls, so the item is still waiting when it is queued
        // again, and still waiting when it is freed below.
        IoQueueWorkItem(pItem, note, DelayedWorkQueue, &seen);
        EXPECT_TRUE(kernel().verifier().consume("io.workitem-queued-twice"));
        IoFreeWorkItem(pItem);
        EXPECT_TRUE(kernel().verifier().consume("io.workitem-freed-while-queued"));
        sleepMs(1);
        EXPECT_EQ(seen.runs, 0) << "a freed item's routine does not run";
        // The item is already gone, so this second free is recorded as one of an unknown item.
        IoFreeWorkItem(pItem);
        EXPECT_TRUE(kernel().verifier().consume("io.workitem-unknown"));

        // Never queued, so being allocated is enough to be reported when the device goes. Freeing
        // it afterwards still works and leaves no leak.
        PIO_WORKITEM pKept = IoAllocateWorkItem(pDevice);
        kernel().io().deleteSimDevice(pDevice);
        EXPECT_TRUE(kernel().verifier().consume("io.workitem-outlives-device"));
        IoFreeWorkItem(pKept);
        // Each `consume` above took its record away, so a clean verifier means that these misuses
        // left no further records.
        EXPECT_TRUE(kernel().verifier().clean()) << kernel().verifier().report();
    });
}

TEST_F(WorkItemTest, NeverFreedItemIsALeak) {
    runMain([&] {
        PDEVICE_OBJECT pDevice = makeDevice();
        // The returned pointer is dropped, so nothing can free the item. That yields two records:
        // one when the device is deleted and one for the leak.
        IoAllocateWorkItem(pDevice);
        kernel().io().deleteSimDevice(pDevice);
        EXPECT_TRUE(kernel().verifier().consume("io.workitem-outlives-device"));
    });
    // The leak is not recorded until the end, too late for `consume` in the body, so it is
    // announced here instead.
    expectVerifierRecordAtEnd("io.workitem-leak");
}

TEST_F(WorkItemTest, PoolFaultInjectionRefusesTheAllocation) {
    runMain([&] {
        PDEVICE_OBJECT pDevice = makeDevice();
        // Armed after the device exists, so that creating the device can't use up the failure. It
        // hits the next allocation only, and the second attempt below succeeds.
        kernel().pool().failNthAllocation(1, /*allKinds=*/true);
        EXPECT_EQ(IoAllocateWorkItem(pDevice), nullptr);
        PIO_WORKITEM pItem = IoAllocateWorkItem(pDevice);
        EXPECT_NE(pItem, nullptr);
        IoFreeWorkItem(pItem);
        kernel().io().deleteSimDevice(pDevice);
    });
    EXPECT_EQ(kernel().pool().counters().failedAllocations, 1u);
}

} // namespace
