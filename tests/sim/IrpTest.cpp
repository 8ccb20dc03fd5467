// The simulated I/O manager's IRP handling: the test plays a driver that
// allocates or builds IRPs and sends them to simulated lower devices, which
// complete them at once or queue them for later; the checks look at what
// each completion or cancel routine saw, at the IRP's stack state, and at
// the verifier's records for every planted misuse.
#include "support/KernelFixture.h"
#include "support/Sanitizers.h"

#include "sim/kernel/IoManager.h"
#include "sim/kernel/Pool.h"

#include <deque>

using namespace txq7test;

namespace {

// What a completion routine saw, and what it answers.
struct Seen {
    int calls = 0;
    BOOLEAN pendingReturned = FALSE;
    BOOLEAN cancel = FALSE;
    NTSTATUS status = STATUS_SUCCESS;
    KIRQL irql = 0;
    PDEVICE_OBJECT pDevice = nullptr;
    NTSTATUS answer = STATUS_MORE_PROCESSING_REQUIRED;
};

NTSTATUS NTAPI recordCompletion(PDEVICE_OBJECT pDevice, PIRP pIrp, PVOID pContext) {
    auto* pSeen = static_cast<Seen*>(pContext);
    ++pSeen->calls;
    pSeen->pendingReturned = pIrp->PendingReturned;
    pSeen->cancel = pIrp->Cancel;
    pSeen->status = pIrp->IoStatus.Status;
    pSeen->irql = KeGetCurrentIrql();
    pSeen->pDevice = pDevice;
    return pSeen->answer;
}

// A lower driver: completes every IRP at once with `status`, or queues it
// (marked pending, optionally cancelable) when `queue` is set.
struct Lower {
    bool queue = false;
    bool cancelable = false;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    std::deque<PIRP> queued;
    std::function<void(PIRP)> inspect;  // runs first on every IRP
    std::function<NTSTATUS(PIRP)> handle; // when set, does all the work
};

Lower* gpLowerForCancel = nullptr;

VOID NTAPI cancelQueued(PDEVICE_OBJECT pDevice, PIRP pIrp) {
    (void)pDevice;
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_TRUE(pIrp->Cancel);
    EXPECT_EQ(pIrp->CancelRoutine, nullptr);
    std::erase(gpLowerForCancel->queued, pIrp);
    IoReleaseCancelSpinLock(pIrp->CancelIrql);
    sim::IoManager::completeIrp(pIrp, STATUS_CANCELLED);
}

class IrpTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        gpLowerForCancel = &mLower;
        mpLower = kernel().io().createSimDevice(u"\\Driver\\lower", [this](PDEVICE_OBJECT, PIRP pIrp) {
            return dispatch(pIrp);
        });
    }
    void TearDown() override {
        kernel().io().deleteSimDevice(mpLower);
        KernelTest::TearDown();
    }

    NTSTATUS dispatch(PIRP pIrp) {
        if (mLower.inspect) {
            mLower.inspect(pIrp);
        }
        if (mLower.handle) {
            return mLower.handle(pIrp);
        }
        if (!mLower.queue) {
            return sim::IoManager::completeIrp(pIrp, mLower.status, mLower.information);
        }
        IoMarkIrpPending(pIrp);
        if (mLower.cancelable) {
            IoSetCancelRoutine(pIrp, cancelQueued);
        }
        mLower.queued.push_back(pIrp);
        return STATUS_PENDING;
    }

    // Completes the oldest queued IRP with the lower driver's status.
    void completeQueued() {
        ASSERT_FALSE(mLower.queued.empty());
        PIRP pIrp = mLower.queued.front();
        mLower.queued.pop_front();
        IoSetCancelRoutine(pIrp, nullptr);
        sim::IoManager::completeIrp(pIrp, mLower.status, mLower.information);
    }

    // An IRP for the lower device with a routine that records into `seen`.
    PIRP sendOwnIrp(Seen& seen, bool onSuccess = true, bool onError = true, bool onCancel = true) {
        PIRP pIrp = IoAllocateIrp(mpLower->StackSize, FALSE);
        EXPECT_NE(pIrp, nullptr);
        PIO_STACK_LOCATION pNext = IoGetNextIrpStackLocation(pIrp);
        pNext->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        IoSetCompletionRoutine(pIrp, recordCompletion, &seen, onSuccess, onError, onCancel);
        mLastCallResult = IoCallDriver(mpLower, pIrp);
        return pIrp;
    }

    Lower mLower;
    PDEVICE_OBJECT mpLower = nullptr;
    NTSTATUS mLastCallResult = STATUS_SUCCESS;
};

} // namespace

TEST_F(IrpTest, AllocatedIrpIsZeroedWithEveryLocationBelowTheCurrentOne) {
    runMain([&] {
        PIRP pIrp = IoAllocateIrp(3, FALSE);
        ASSERT_NE(pIrp, nullptr);
        EXPECT_EQ(pIrp->StackCount, 3);
        EXPECT_EQ(pIrp->CurrentLocation, 4);
        EXPECT_EQ(pIrp->Size, IoSizeOfIrp(3));
        EXPECT_FALSE(pIrp->Cancel);
        EXPECT_FALSE(pIrp->PendingReturned);
        EXPECT_EQ(pIrp->IoStatus.Status, STATUS_SUCCESS);
        EXPECT_EQ(pIrp->CancelRoutine, nullptr);
        PIO_STACK_LOCATION pFirst = reinterpret_cast<PIO_STACK_LOCATION>(pIrp + 1);
        EXPECT_EQ(IoGetNextIrpStackLocation(pIrp), pFirst + 2);
        const UCHAR* pBytes = reinterpret_cast<const UCHAR*>(pFirst);
        for (size_t i = 0; i < 3 * sizeof(IO_STACK_LOCATION); ++i) {
            ASSERT_EQ(pBytes[i], 0) << "stack byte " << i;
        }
        IoFreeIrp(pIrp);
    });
}

TEST_F(IrpTest, CallDriverMovesOneLocationDownAndReturnsWhatTheDispatchReturned) {
    runMain([&] {
        mLower.queue = true;
        int urb = 0;
        mLower.inspect = [&](PIRP pIrp) {
            PIO_STACK_LOCATION pLocation = IoGetCurrentIrpStackLocation(pIrp);
            EXPECT_EQ(pIrp->CurrentLocation, pIrp->StackCount);
            EXPECT_EQ(pLocation->DeviceObject, mpLower);
            EXPECT_EQ(pLocation->MajorFunction, IRP_MJ_INTERNAL_DEVICE_CONTROL);
            EXPECT_EQ(pLocation->Parameters.Others.Argument1, &urb);
            EXPECT_EQ(pLocation->Parameters.DeviceIoControl.IoControlCode, 0x220003u);
        };
        PIRP pIrp = IoAllocateIrp(mpLower->StackSize, FALSE);
        PIO_STACK_LOCATION pNext = IoGetNextIrpStackLocation(pIrp);
        pNext->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        pNext->Parameters.DeviceIoControl.IoControlCode = 0x220003;
        pNext->Parameters.Others.Argument1 = &urb;
        Seen seen;
        IoSetCompletionRoutine(pIrp, recordCompletion, &seen, TRUE, TRUE, TRUE);
        EXPECT_EQ(IoCallDriver(mpLower, pIrp), STATUS_PENDING);
        EXPECT_EQ(seen.calls, 0);
        completeQueued();
        EXPECT_EQ(seen.calls, 1);
        IoFreeIrp(pIrp);
    });
}

// Which routine runs is decided by the final status and the Cancel flag.
TEST_F(IrpTest, CompletionRoutineRunsByItsInvokeBits) {
    struct Case {
        NTSTATUS status;
        bool cancelled;
        bool onSuccess, onError, onCancel;
        bool runs;
    };
    const Case kCases[] = {
        {STATUS_SUCCESS, false, true, false, false, true},
        {STATUS_SUCCESS, false, false, true, true, false},
        {STATUS_TIMEOUT, false, true, false, false, true}, // a success status
        {STATUS_UNSUCCESSFUL, false, false, true, false, true},
        {STATUS_UNSUCCESSFUL, false, true, false, true, false},
        {STATUS_CANCELLED, true, false, false, true, true},
        {STATUS_SUCCESS, true, false, false, true, true},
        {STATUS_CANCELLED, true, true, false, false, false},
    };
    runMain([&] {
        for (const Case& c : kCases) {
            SCOPED_TRACE(testing::Message() << "status " << std::hex << c.status << " cancelled " << c.cancelled
                                            << " bits " << c.onSuccess << c.onError << c.onCancel);
            mLower.queue = true;
            mLower.status = c.status;
            Seen seen;
            PIRP pIrp = sendOwnIrp(seen, c.onSuccess, c.onError, c.onCancel);
            if (c.cancelled) {
                EXPECT_FALSE(IoCancelIrp(pIrp)); // no cancel routine: only the flag is set
            }
            completeQueued();
            EXPECT_EQ(seen.calls, c.runs ? 1 : 0);
            if (!c.runs) {
                // Nobody kept the driver's own IRP: it reached the I/O manager.
                expectVerifierRecord("io.completion-routine-return");
            }
            IoFreeIrp(pIrp);
        }
    });
}

TEST_F(IrpTest, PendingReturnedTellsWhetherTheLowerDriverReturnedPending) {
    runMain([&] {
        Seen now;
        PIRP pIrp = sendOwnIrp(now);
        EXPECT_EQ(mLastCallResult, STATUS_SUCCESS);
        EXPECT_EQ(now.calls, 1);
        EXPECT_FALSE(now.pendingReturned);
        EXPECT_EQ(now.pDevice, nullptr); // the IRP's allocator has no location of its own
        IoFreeIrp(pIrp);

        mLower.queue = true;
        Seen later;
        pIrp = sendOwnIrp(later);
        EXPECT_EQ(mLastCallResult, STATUS_PENDING);
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        // The bus completes on a processor, at DISPATCH_LEVEL.
        scheduler().queueOnProcessor(1, [&] {
            completeQueued();
            KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
        });
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(later.calls, 1);
        EXPECT_TRUE(later.pendingReturned);
        EXPECT_EQ(later.irql, DISPATCH_LEVEL);
        IoFreeIrp(pIrp);
    });
}

TEST_F(IrpTest, DriverInTheMiddleWithoutARoutineInheritsThePendingBit) {
    runMain([&] {
        PDEVICE_OBJECT pMiddle = kernel().io().createSimDevice(
            u"\\Driver\\middle",
            [&](PDEVICE_OBJECT, PIRP pIrp) {
                // A location of its own below, without a routine.
                IoCopyCurrentIrpStackLocationToNext(pIrp);
                return IoCallDriver(mpLower, pIrp);
            },
            0, mpLower);
        ASSERT_EQ(pMiddle->StackSize, 2);
        mLower.queue = true;
        PIRP pIrp = IoAllocateIrp(pMiddle->StackSize, FALSE);
        Seen seen;
        IoSetCompletionRoutine(pIrp, recordCompletion, &seen, TRUE, TRUE, TRUE);
        EXPECT_EQ(IoCallDriver(pMiddle, pIrp), STATUS_PENDING);
        completeQueued();
        EXPECT_EQ(seen.calls, 1);
        EXPECT_TRUE(seen.pendingReturned);
        IoFreeIrp(pIrp);
        kernel().io().deleteSimDevice(pMiddle);
    });
}

TEST_F(IrpTest, IrpKeptByItsRoutineCanBeReusedAndSentAgain) {
    runMain([&] {
        mLower.queue = true;
        PIRP pIrp = IoAllocateIrp(mpLower->StackSize, FALSE);
        Seen seen;
        for (int round = 1; round <= 3; ++round) {
            SCOPED_TRACE(round);
            IoReuseIrp(pIrp, STATUS_SUCCESS);
            EXPECT_FALSE(pIrp->Cancel);
            IoSetCompletionRoutine(pIrp, recordCompletion, &seen, TRUE, TRUE, TRUE);
            EXPECT_EQ(IoCallDriver(mpLower, pIrp), STATUS_PENDING);
            if (round == 2) {
                IoCancelIrp(pIrp);
            }
            completeQueued();
            EXPECT_EQ(seen.calls, round);
            EXPECT_EQ(seen.cancel, round == 2);
            EXPECT_EQ(pIrp->CurrentLocation, pIrp->StackCount + 1);
        }
        IoFreeIrp(pIrp);
    });
}

TEST_F(IrpTest, SettingACompletionRoutineClearsAStalePendingBit) {
    runMain([&] {
        PIRP pIrp = IoAllocateIrp(1, FALSE);
        IoGetNextIrpStackLocation(pIrp)->Control = SL_PENDING_RETURNED;
        Seen seen;
        IoSetCompletionRoutine(pIrp, recordCompletion, &seen, TRUE, FALSE, TRUE);
        EXPECT_EQ(IoGetNextIrpStackLocation(pIrp)->Control, SL_INVOKE_ON_SUCCESS | SL_INVOKE_ON_CANCEL);
        IoFreeIrp(pIrp);
    });
}

TEST_F(IrpTest, CancelRunsTheQueuedIrpsCancelRoutineUnderTheCancelLock) {
    runMain([&] {
        mLower.queue = true;
        mLower.cancelable = true;
        Seen seen;
        PIRP pIrp = sendOwnIrp(seen);
        EXPECT_TRUE(IoCancelIrp(pIrp));
        EXPECT_TRUE(mLower.queued.empty());
        EXPECT_EQ(seen.calls, 1);
        EXPECT_EQ(seen.status, STATUS_CANCELLED);
        EXPECT_TRUE(seen.cancel);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        IoFreeIrp(pIrp);

        // Without a cancel routine the IRP only carries the flag until its
        // driver completes it.
        mLower.cancelable = false;
        Seen uncancelable;
        pIrp = sendOwnIrp(uncancelable);
        EXPECT_FALSE(IoCancelIrp(pIrp));
        EXPECT_TRUE(pIrp->Cancel);
        EXPECT_EQ(uncancelable.calls, 0);
        completeQueued();
        EXPECT_EQ(uncancelable.calls, 1);
        IoFreeIrp(pIrp);
    });
}

TEST_F(IrpTest, BuiltIoctlRequestFillsTheStatusBlockSignalsTheEventAndIsFreed) {
    for (bool pending : {false, true}) {
        SCOPED_TRACE(pending ? "completed later" : "completed at once");
        runMain([&] {
            mLower.queue = pending;
            mLower.information = 42;
            int urb = 0;
            uint64_t blocksBefore = kernel().pool().counters().blocksInUse;
            KEVENT event;
            KeInitializeEvent(&event, NotificationEvent, FALSE);
            IO_STATUS_BLOCK ioStatus;
            ioStatus.Status = STATUS_UNSUCCESSFUL;
            ioStatus.Information = 0;
            PIRP pIrp = IoBuildDeviceIoControlRequest(0x220003, mpLower, nullptr, 0, nullptr, 0, TRUE, &event,
                                                      &ioStatus);
            ASSERT_NE(pIrp, nullptr);
            PIO_STACK_LOCATION pNext = IoGetNextIrpStackLocation(pIrp);
            EXPECT_EQ(pNext->MajorFunction, IRP_MJ_INTERNAL_DEVICE_CONTROL);
            EXPECT_EQ(pNext->Parameters.DeviceIoControl.IoControlCode, 0x220003u);
            pNext->Parameters.Others.Argument1 = &urb;
            NTSTATUS status = IoCallDriver(mpLower, pIrp);
            if (pending) {
                EXPECT_EQ(status, STATUS_PENDING);
                EXPECT_EQ(KeReadStateEvent(&event), 0);
                scheduler().queueOnProcessor(0, [&] { completeQueued(); });
                KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            }
            EXPECT_NE(KeReadStateEvent(&event), 0);
            EXPECT_EQ(ioStatus.Status, STATUS_SUCCESS);
            EXPECT_EQ(ioStatus.Information, 42u);
            EXPECT_EQ(kernel().io().liveIrpCount(), 0u);
            EXPECT_FALSE(kernel().pool().isLive(pIrp, sim::BlockKind::Irp));
            if (!kAddressSanitizer) { // under ASan the read itself would stop the run, which is the point
                EXPECT_EQ(static_cast<volatile UCHAR*>(static_cast<void*>(pIrp))[0], sim::Pool::kFreedByte);
            }
            EXPECT_EQ(kernel().pool().counters().blocksInUse, blocksBefore);
        });
    }
}

// ---------------------------------------------------------------------------
// Planted misuses

TEST_F(IrpTest, IrpCompletedTwiceIsRecorded) {
    runMain([&] {
        // The lower driver completes its IRP twice (say, from its cancel
        // routine and from its normal path).
        mLower.handle = [](PIRP pIrp) {
            sim::IoManager::completeIrp(pIrp, STATUS_SUCCESS);
            return sim::IoManager::completeIrp(pIrp, STATUS_SUCCESS);
        };
        Seen seen;
        PIRP pIrp = sendOwnIrp(seen);
        expectVerifierRecord("io.irp-completed-twice");
        EXPECT_EQ(seen.calls, 1);
        IoFreeIrp(pIrp);

        // The same for an IRP the I/O manager built, and freed at the first
        // completion: the second one must not touch it.
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK ioStatus;
        mLower.handle = [](PIRP pIrp) {
            pIrp->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(pIrp, IO_NO_INCREMENT);
            IoCompleteRequest(pIrp, IO_NO_INCREMENT);
            return STATUS_SUCCESS;
        };
        pIrp = IoBuildDeviceIoControlRequest(0x220003, mpLower, nullptr, 0, nullptr, 0, TRUE, &event, &ioStatus);
        IoCallDriver(mpLower, pIrp);
        expectVerifierRecord("io.irp-completed-twice");
        EXPECT_NE(KeReadStateEvent(&event), 0);
    });
}

TEST_F(IrpTest, FreeingAnIrpALowerDriverHoldsIsRecorded) {
    runMain([&] {
        mLower.queue = true;
        Seen seen;
        PIRP pIrp = sendOwnIrp(seen);
        IoFreeIrp(pIrp);
        expectVerifierRecord("io.irp-freed-while-owned-below");
        IoReuseIrp(pIrp, STATUS_SUCCESS);
        expectVerifierRecord("io.irp-freed-while-owned-below");
        // The IRP was kept for the lower driver, which completes it; then
        // its owner may free it.
        completeQueued();
        EXPECT_EQ(seen.calls, 1);
        IoFreeIrp(pIrp);
    });
}

TEST_F(IrpTest, RoutineThatDoesNotKeepItsDriversOwnIrpIsRecorded) {
    runMain([&] {
        Seen seen;
        seen.answer = STATUS_SUCCESS;
        PIRP pIrp = sendOwnIrp(seen);
        EXPECT_EQ(seen.calls, 1);
        expectVerifierRecord("io.completion-routine-return");
        IoFreeIrp(pIrp);
    });
}

TEST_F(IrpTest, CompletingWithTheCancelRoutineStillSetIsRecorded) {
    runMain([&] {
        mLower.queue = true;
        mLower.cancelable = true;
        Seen seen;
        PIRP pIrp = sendOwnIrp(seen);
        PIRP pQueued = mLower.queued.front();
        mLower.queued.clear();
        sim::IoManager::completeIrp(pQueued, STATUS_SUCCESS); // forgot IoSetCancelRoutine(pIrp, NULL)
        expectVerifierRecord("io.complete-with-cancel-routine");
        IoFreeIrp(pIrp);
    });
}

VOID NTAPI cancelKeepingTheLock(PDEVICE_OBJECT, PIRP) {}

TEST_F(IrpTest, CancelRoutineThatKeepsTheCancelLockIsRecorded) {
    runMain([&] {
        mLower.queue = true;
        Seen seen;
        PIRP pIrp = sendOwnIrp(seen);
        IoSetCancelRoutine(pIrp, cancelKeepingTheLock);
        EXPECT_TRUE(IoCancelIrp(pIrp));
        expectVerifierRecord("io.cancel-lock-kept");
        // The lock was given back, so it can be taken again.
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        IoReleaseCancelSpinLock(irql);
        completeQueued();
        IoFreeIrp(pIrp);
    });
}

TEST_F(IrpTest, IrpLeftAtTheEndIsALeakUnlessDeclared) {
    runMain([&] {
        PIRP pKept = IoAllocateIrp(2, FALSE);
        leaveBehind(pKept);
        IoAllocateIrp(2, FALSE);
    });
    expectVerifierRecordAtEnd("io.irp-leak");
}

TEST_F(IrpTest, IrpInTheDriversOwnPoolBlockLivesAsLongAsTheBlock) {
    runMain([&] {
        USHORT bytes = IoSizeOfIrp(mpLower->StackSize);
        auto pIrp = static_cast<PIRP>(ExAllocatePool(NonPagedPool, bytes));
        IoInitializeIrp(pIrp, bytes, mpLower->StackSize);
        EXPECT_EQ(pIrp->CurrentLocation, pIrp->StackCount + 1);
        Seen seen;
        IoSetCompletionRoutine(pIrp, recordCompletion, &seen, TRUE, TRUE, TRUE);
        EXPECT_EQ(IoCallDriver(mpLower, pIrp), STATUS_SUCCESS);
        EXPECT_EQ(seen.calls, 1);
        ExFreePool(pIrp); // the IRP goes with its memory: no leak

        mLower.queue = true;
        pIrp = static_cast<PIRP>(ExAllocatePool(NonPagedPool, bytes));
        IoInitializeIrp(pIrp, bytes, mpLower->StackSize);
        IoSetCompletionRoutine(pIrp, recordCompletion, &seen, TRUE, TRUE, TRUE);
        IoCallDriver(mpLower, pIrp);
        mLower.queued.clear();
        ExFreePool(pIrp);
        expectVerifierRecord("io.irp-freed-while-owned-below");
    });
}

TEST_F(IrpTest, PendingAnswerThatDisagreesWithThePendingBitIsRecorded) {
    runMain([&] {
        // Returns STATUS_PENDING, forgets IoMarkIrpPending, completes later.
        std::deque<PIRP> held;
        mLower.handle = [&](PIRP pIrp) {
            held.push_back(pIrp);
            return STATUS_PENDING;
        };
        Seen seen;
        PIRP pIrp = sendOwnIrp(seen);
        sim::IoManager::completeIrp(held.front(), STATUS_SUCCESS);
        expectVerifierRecord("io.pending-not-marked");
        IoFreeIrp(pIrp);

        // Marks the IRP pending, completes it at once and returns its status.
        mLower.handle = [](PIRP pIrp) {
            IoMarkIrpPending(pIrp);
            return sim::IoManager::completeIrp(pIrp, STATUS_SUCCESS);
        };
        pIrp = sendOwnIrp(seen);
        expectVerifierRecord("io.pending-not-returned");
        IoFreeIrp(pIrp);

        // Marked, completed at once, STATUS_PENDING returned: legal.
        mLower.handle = [](PIRP pIrp) {
            IoMarkIrpPending(pIrp);
            sim::IoManager::completeIrp(pIrp, STATUS_SUCCESS);
            return STATUS_PENDING;
        };
        pIrp = sendOwnIrp(seen);
        EXPECT_TRUE(seen.pendingReturned);
        IoFreeIrp(pIrp);
    });
}

TEST_F(IrpTest, TestCanHoldACallerInsideIofCallDriver) {
    runMain([&] {
        int dispatched = 0;
        mLower.inspect = [&](PIRP) { ++dispatched; };
        Seen seen;
        PIRP pIrp = nullptr;
        scheduler().arm("IofCallDriver");
        sim::ThreadId sender = scheduler().spawn("sender", [&] { pIrp = sendOwnIrp(seen); });
        scheduler().waitUntilHeld("IofCallDriver");
        // The sender is on its way to the lower driver but not there yet.
        EXPECT_EQ(dispatched, 0);
        EXPECT_EQ(seen.calls, 0);
        EXPECT_TRUE(scheduler().release("IofCallDriver"));
        scheduler().join(sender);
        EXPECT_EQ(dispatched, 1);
        EXPECT_EQ(seen.calls, 1);
        IoFreeIrp(pIrp);
    });
}

// A driver that allocates one location more than its target needs keeps one
// of its own: its routine then gets its device object.
TEST_F(IrpTest, LocationOfTheDriversOwnGivesItsRoutineItsDevice) {
    runMain([&] {
        PIRP pIrp = IoAllocateIrp(mpLower->StackSize + 1, FALSE);
        IoSetNextIrpStackLocation(pIrp);
        IoGetCurrentIrpStackLocation(pIrp)->DeviceObject = mpLower; // stands for the driver's own device
        Seen seen;
        IoSetCompletionRoutine(pIrp, recordCompletion, &seen, TRUE, TRUE, TRUE);
        EXPECT_EQ(IoCallDriver(mpLower, pIrp), STATUS_SUCCESS);
        EXPECT_EQ(seen.calls, 1);
        EXPECT_EQ(seen.pDevice, mpLower);
        EXPECT_EQ(pIrp->CurrentLocation, pIrp->StackCount);
        IoFreeIrp(pIrp);
    });
}

// The way a driver in the middle finishes a request it forwarded: its routine
// keeps the IRP and signals it, the driver waits, then completes the IRP once
// more, which lets the completion go on to the driver above. That second
// completion is legal and reaches the routine above exactly once.
TEST_F(IrpTest, MiddleDriverCompletesAgainAfterItsRoutineKeptTheIrp) {
    for (bool pending : {false, true}) {
        SCOPED_TRACE(pending ? "lower completes later" : "lower completes at once");
        runMain([&] {
            mLower.queue = pending;
            mLower.status = STATUS_SUCCESS;
            mLower.information = 7;
            auto signal = [](PDEVICE_OBJECT, PIRP, PVOID pContext) -> NTSTATUS {
                KeSetEvent(static_cast<PKEVENT>(pContext), IO_NO_INCREMENT, FALSE);
                return STATUS_MORE_PROCESSING_REQUIRED;
            };
            PDEVICE_OBJECT pMiddle = kernel().io().createSimDevice(
                u"\\Driver\\middle",
                [&](PDEVICE_OBJECT, PIRP pIrp) {
                    KEVENT forwarded;
                    KeInitializeEvent(&forwarded, NotificationEvent, FALSE);
                    IoCopyCurrentIrpStackLocationToNext(pIrp);
                    IoSetCompletionRoutine(pIrp, signal, &forwarded, TRUE, TRUE, TRUE);
                    if (IoCallDriver(mpLower, pIrp) == STATUS_PENDING) {
                        scheduler().queueOnProcessor(1, [&] { completeQueued(); });
                        KeWaitForSingleObject(&forwarded, Executive, KernelMode, FALSE, nullptr);
                    }
                    EXPECT_EQ(pIrp->IoStatus.Information, 7u);
                    pIrp->IoStatus.Information = 8;
                    NTSTATUS status = pIrp->IoStatus.Status;
                    IoCompleteRequest(pIrp, IO_NO_INCREMENT);
                    return status;
                },
                0, mpLower);
            PIRP pIrp = IoAllocateIrp(pMiddle->StackSize, FALSE);
            IoGetNextIrpStackLocation(pIrp)->MajorFunction = IRP_MJ_PNP;
            Seen seen;
            IoSetCompletionRoutine(pIrp, recordCompletion, &seen, TRUE, TRUE, TRUE);
            EXPECT_EQ(IoCallDriver(pMiddle, pIrp), STATUS_SUCCESS);
            EXPECT_EQ(seen.calls, 1);
            EXPECT_EQ(seen.status, STATUS_SUCCESS);
            EXPECT_FALSE(seen.pendingReturned) << "the middle driver answered synchronously";
            EXPECT_EQ(pIrp->IoStatus.Information, 8u);
            EXPECT_EQ(pIrp->CurrentLocation, pIrp->StackCount + 1);
            IoFreeIrp(pIrp);
            kernel().io().deleteSimDevice(pMiddle);
            EXPECT_TRUE(verifier().clean()) << verifier().report();
        });
    }
}

// A processor held inside IofCompleteRequest: the completion has begun but no
// routine has run, so a test can cancel or stop in between; once released the
// routine runs exactly once, on that processor, at DISPATCH_LEVEL.
TEST_F(IrpTest, TestCanHoldAProcessorInsideACompletion) {
    runMain([&] {
        mLower.queue = true;
        mLower.cancelable = true;
        Seen seen;
        PIRP pIrp = sendOwnIrp(seen);
        ASSERT_EQ(mLastCallResult, STATUS_PENDING);
        scheduler().arm("IofCompleteRequest");
        scheduler().queueOnProcessor(1, [&] { completeQueued(); });
        scheduler().waitUntilHeld("IofCompleteRequest");
        EXPECT_EQ(seen.calls, 0);
        // The lower driver took its cancel routine back before completing.
        EXPECT_FALSE(IoCancelIrp(pIrp));
        EXPECT_EQ(seen.calls, 0);
        EXPECT_TRUE(scheduler().release("IofCompleteRequest"));
        scheduler().settle();
        EXPECT_EQ(seen.calls, 1);
        EXPECT_EQ(seen.irql, DISPATCH_LEVEL);
        EXPECT_TRUE(seen.pendingReturned);
        EXPECT_TRUE(seen.cancel);
        IoFreeIrp(pIrp);
    });
}
