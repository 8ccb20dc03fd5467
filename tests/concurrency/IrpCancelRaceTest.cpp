// IRP completion against cancellation on real threads: a lower driver keeps
// a cancel-safe queue (its own spin lock plus the cancel routine protocol),
// both simulated processors complete queued IRPs while the test's thread
// sends more and cancels a seeded choice of them, and every completion
// routine allocates and frees a pool block. Each IRP's routine must run
// exactly once, with SUCCESS or CANCELLED, and the pool and IRP records must
// come out clean; under ThreadSanitizer this also shows the I/O manager and
// pool free of data races.
#include "support/KernelFixture.h"
#include "support/Seed.h"

#include "sim/kernel/IoManager.h"

#include <atomic>
#include <deque>
#include <random>
#include <vector>

using namespace txq7test;

namespace {

constexpr int kIrps = 400;

struct Queue {
    KSPIN_LOCK lock;
    std::deque<PIRP> irps;
};
Queue* gpQueue = nullptr;

VOID NTAPI cancelQueued(PDEVICE_OBJECT, PIRP pIrp) {
    IoReleaseCancelSpinLock(pIrp->CancelIrql);
    KIRQL irql;
    KeAcquireSpinLock(&gpQueue->lock, &irql);
    std::erase(gpQueue->irps, pIrp);
    KeReleaseSpinLock(&gpQueue->lock, irql);
    sim::IoManager::completeIrp(pIrp, STATUS_CANCELLED);
}

NTSTATUS queueIrp(PIRP pIrp) {
    KIRQL irql;
    KeAcquireSpinLock(&gpQueue->lock, &irql);
    IoSetCancelRoutine(pIrp, cancelQueued);
    if (__atomic_load_n(&pIrp->Cancel, __ATOMIC_SEQ_CST) && IoSetCancelRoutine(pIrp, nullptr) != nullptr) {
        KeReleaseSpinLock(&gpQueue->lock, irql);
        return sim::IoManager::completeIrp(pIrp, STATUS_CANCELLED);
    }
    IoMarkIrpPending(pIrp);
    gpQueue->irps.push_back(pIrp);
    KeReleaseSpinLock(&gpQueue->lock, irql);
    return STATUS_PENDING;
}

// Completes the oldest IRP that is not being cancelled; one being cancelled
// stays queued for its cancel routine, which removes it.
void completeOne() {
    KIRQL irql;
    KeAcquireSpinLock(&gpQueue->lock, &irql);
    for (auto it = gpQueue->irps.begin(); it != gpQueue->irps.end(); ++it) {
        PIRP pIrp = *it;
        if (IoSetCancelRoutine(pIrp, nullptr) != nullptr) {
            gpQueue->irps.erase(it);
            KeReleaseSpinLock(&gpQueue->lock, irql);
            sim::IoManager::completeIrp(pIrp, STATUS_SUCCESS);
            return;
        }
    }
    KeReleaseSpinLock(&gpQueue->lock, irql);
}

struct Tally {
    std::atomic<int> calls[kIrps];
    std::atomic<int> cancelled{0};
    std::atomic<int> done{0};
    KEVENT allDone;
};
Tally* gpTally = nullptr;

NTSTATUS NTAPI countCompletion(PDEVICE_OBJECT, PIRP pIrp, PVOID pContext) {
    int index = static_cast<int>(reinterpret_cast<intptr_t>(pContext));
    gpTally->calls[index].fetch_add(1);
    NTSTATUS status = pIrp->IoStatus.Status;
    EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_CANCELLED) << std::hex << status;
    if (status == STATUS_CANCELLED) {
        gpTally->cancelled.fetch_add(1);
    }
    // Completion routines run at DISPATCH_LEVEL or below, where non-paged
    // pool may be used.
    ExFreePool(ExAllocatePool(NonPagedPool, 24 + index % 40));
    if (gpTally->done.fetch_add(1) + 1 == kIrps) {
        KeSetEvent(&gpTally->allDone, IO_NO_INCREMENT, FALSE);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace

TEST_F(RealTimeKernelTest, EveryIrpCompletesOnceWhileProcessorsRaceTheCanceller) {
    SCOPED_TRACE(seedTrace());
    Queue queue;
    gpQueue = &queue;
    auto pTally = std::make_unique<Tally>();
    gpTally = pTally.get();
    for (auto& calls : pTally->calls) {
        calls.store(0);
    }
    runMain([&] {
        KeInitializeSpinLock(&queue.lock);
        KeInitializeEvent(&pTally->allDone, NotificationEvent, FALSE);
        PDEVICE_OBJECT pLower = kernel().io().createSimDevice(u"\\Driver\\lower", [&](PDEVICE_OBJECT, PIRP pIrp) {
            NTSTATUS status = queueIrp(pIrp);
            scheduler().queueOnProcessor(static_cast<unsigned>(reinterpret_cast<uintptr_t>(pIrp) >> 4) % 2,
                                         completeOne);
            return status;
        });
        std::mt19937_64 random(testSeed());
        std::vector<PIRP> irps(kIrps);
        for (int i = 0; i < kIrps; ++i) {
            irps[i] = IoAllocateIrp(pLower->StackSize, FALSE);
            ASSERT_NE(irps[i], nullptr);
            IoGetNextIrpStackLocation(irps[i])->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
            IoSetCompletionRoutine(irps[i], countCompletion, reinterpret_cast<PVOID>(intptr_t(i)), TRUE, TRUE, TRUE);
            IoCallDriver(pLower, irps[i]);
            if (i > 0 && random() % 3 == 0) {
                IoCancelIrp(irps[random() % i]);
            }
        }
        LARGE_INTEGER timeout = relativeMs(20'000);
        ASSERT_EQ(KeWaitForSingleObject(&pTally->allDone, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS)
            << pTally->done.load() << " of " << kIrps << " completed";
        for (int i = 0; i < kIrps; ++i) {
            EXPECT_EQ(pTally->calls[i].load(), 1) << "IRP " << i;
            IoFreeIrp(irps[i]);
        }
        kernel().io().deleteSimDevice(pLower);
    });
    EXPECT_EQ(kernel().io().liveIrpCount(), 0u);
}
