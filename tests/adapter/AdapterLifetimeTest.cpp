// The adapter's lifetime on a fake bus: the reference count and teardown,
// stop's cancels and bounded drains (on virtual time, so ten 1000 ms waits
// take no wall time), the spare IRP, and the mended faults of teardown:
// drains that returned at once after an earlier idle moment, queues freed
// while output could still run, and slots freed under the bus driver.
#include "support/EngineHarness.h"

#include "sim/kernel/DebugLog.h"
#include "sim/kernel/IoManager.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace txq7test;

namespace {

// DbgPrint's %p: sixteen upper-case hex digits, as on the platform.
std::string pointerText(const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
    return text;
}

std::string termLine(const void* pAdapter) {
    return "USBMidiAdapterBase::term :" + pointerText(pAdapter);
}

} // namespace

using AdapterLifetime = AdapterTest;

TEST_F(AdapterLifetime, OnlyTheLastReleaseTearsDown) {
    runMain([&] {
        build();
        USBMidiAdapterBase* pAdapter = mpAdapter;
        const std::string line = termLine(pAdapter);
        EXPECT_EQ(pAdapter->addRef(), 2u);
        pAdapter->release();
        EXPECT_EQ(kernel().log().count(line), 0u);
        EXPECT_EQ(pAdapter->mRefCount, 1);
        EXPECT_EQ(kernel().io().referenceCount(mpBus->pdo()) > 0, true);
        mpAdapter = nullptr;
        pAdapter->release();
        EXPECT_EQ(kernel().log().count(line), 1u);
        // The leak check at the end finds the slots, queues, the PDO
        // reference and the adapter itself given back.
        mpBus.reset();
    });
}

TEST_F(AdapterLifetime, RepeatedTermOnlyLogs) {
    runMain([&] {
        build();
        ASSERT_TRUE(mpAdapter->allocSpareIrp());
        mpAdapter->term();
        const std::string line = termLine(mpAdapter);
        EXPECT_EQ(kernel().log().count(line), 1u);
        EXPECT_EQ(mpAdapter->mpPDO, nullptr);
        EXPECT_EQ(mpAdapter->mpSpareIrp, nullptr);
        mpAdapter->term();
        EXPECT_EQ(kernel().log().count(line), 2u);
        mpAdapter->release(); // logs a third time, frees the memory
        mpAdapter = nullptr;
    });
}

TEST_F(AdapterLifetime, AllocSpareIrpOnlyOnceAndOnlyWithADevice) {
    runMain([&] {
        build();
        EXPECT_TRUE(mpAdapter->allocSpareIrp());
        EXPECT_FALSE(mpAdapter->allocSpareIrp());
        auto* pBare = newTestAdapter(nullptr);
        EXPECT_FALSE(pBare->allocSpareIrp());
        pBare->release();
    });
}

TEST_F(AdapterLifetime, StopWithNothingOutstandingDoesNotWait) {
    runMain([&] {
        build();
        const double before = nowMs();
        mpAdapter->stop();
        EXPECT_EQ(nowMs(), before);
        EXPECT_EQ(mpAdapter->mInPipe.PipeHandle, nullptr);
        EXPECT_EQ(mpAdapter->mOutPipe.PipeHandle, nullptr);
        for (ULONG i = 0; i < kPortsMax; ++i) {
            EXPECT_EQ(mpAdapter->mRenderArrays[i].mpOutQ, nullptr);
        }
        mpAdapter->stop(); // nothing to cancel, free or wait for
        EXPECT_EQ(nowMs(), before);
    });
}

TEST_F(AdapterLifetime, StopCancelsAnOutstandingReadAndWriteAndReturnsWhenTheyEnd) {
    runMain([&] {
        build();
        mpAdapter->setStreamActive(TRUE);
        queueRender(mpAdapter, 0, packetsOf({0}));
        mpAdapter->kickOutput();
        ASSERT_EQ(mpBus->heldIn(), 3u);
        ASSERT_EQ(mpBus->heldOut(), 1u);
        mpAdapter->stop();
        EXPECT_EQ(mpBus->heldIn(), 0u);
        EXPECT_EQ(mpBus->heldOut(), 0u);
        EXPECT_EQ(mpAdapter->mInPending, 0);
        EXPECT_EQ(mpAdapter->mOutBusy, 0);
        EXPECT_EQ(mpBus->readIrps().size(), 3u) << "cancelled reads are not replaced";
        // After stop nothing starts again.
        mpAdapter->setStreamActive(FALSE);
        mpAdapter->setStreamActive(TRUE);
        mpAdapter->kickOutput();
        EXPECT_EQ(mpBus->readIrps().size(), 3u);
        EXPECT_EQ(mpBus->writes().size(), 1u);
    });
}

TEST_F(AdapterLifetime, DrainWaitsAfterAnEarlierIdleMomentAndQueuesOutliveIt) {
    runMain([&] {
        build();
        mpBus->ignoreCancel = true;
        // Output has been idle once: its notification event is set.
        queueRender(mpAdapter, 0, packetsOf({0}));
        mpAdapter->kickOutput();
        mpBus->completeOut();
        ASSERT_EQ(mpAdapter->mOutBusy, 0);
        // A write now stays at the bus for 300 ms, cancel or not.
        queueRender(mpAdapter, 0, packetsOf({0}));
        mpAdapter->kickOutput();
        ASSERT_EQ(mpBus->heldOut(), 1u);
        bool queueHeldDuringTheDrain = false;
        scheduler().spawn("device", [&] {
            LARGE_INTEGER delay = relativeMs(300);
            KeDelayExecutionThread(KernelMode, FALSE, &delay);
            // The write's completion could still run a pump: its queues
            // must outlive it.
            queueHeldDuringTheDrain = mpAdapter->mRenderArrays[0].mpOutQ != nullptr;
            mpBus->completeOut();
        });
        const double before = nowMs();
        mpAdapter->stop();
        EXPECT_EQ(nowMs() - before, 300.0) << "stop returned before the write it cancelled had ended";
        EXPECT_EQ(mpAdapter->mOutBusy, 0);
        EXPECT_TRUE(queueHeldDuringTheDrain) << "stop freed the render queues while output could still run";
        EXPECT_EQ(mpAdapter->mRenderArrays[0].mpOutQ, nullptr);
    });
}

// A completion re-arms a read and is held on its way to the bus, past the
// engine's last look at the pipe handle, when stop runs: the read is counted
// and its slot is busy, so stop's cancel reaches it and the bus, which finds
// it cancelled on arrival, ends it at once instead of keeping it for ever.
TEST_F(AdapterLifetime, ReadOnItsWayToTheBusWhenStopRunsIsCancelledAndDrained) {
    runMain([&] {
        build();
        mpAdapter->setStreamActive(TRUE);
        ASSERT_EQ(mpBus->heldIn(), 3u);
        scheduler().arm("IofCallDriver");
        sim::ThreadId device = scheduler().spawn("device", [&] { mpBus->completeIn({}); });
        scheduler().waitUntilHeld("IofCallDriver");
        // The completed read still counts until it is delivered; the
        // replacement is counted before it is sent.
        EXPECT_EQ(mpAdapter->mInPending, 4);
        sim::ThreadId releaser = scheduler().spawn("releaser", [&] {
            LARGE_INTEGER delay = relativeMs(5);
            KeDelayExecutionThread(KernelMode, FALSE, &delay);
            scheduler().release("IofCallDriver");
        });
        const double before = nowMs();
        mpAdapter->stop();
        EXPECT_EQ(nowMs() - before, 5.0) << "stop waited for a read its cancel did not reach";
        scheduler().join(releaser);
        scheduler().join(device);
        EXPECT_EQ(mpAdapter->mInPending, 0);
        EXPECT_EQ(mpBus->heldIn(), 0u);
        EXPECT_EQ(mpBus->readIrps().size(), 4u);
    });
}

TEST_F(AdapterLifetime, ReadThatNeverCompletesEndsStopAfterTenWaitsAndIsNotFreed) {
    UsbTransfer* pStuck = nullptr;
    PIRP pStuckIrp = nullptr;
    runMain([&] {
        build();
        mpBus->ignoreCancel = true;
        mpAdapter->setStreamActive(TRUE);
        ASSERT_EQ(mpBus->heldIn(), 3u);
        // Two reads end normally once cancelled; one ignores the cancel.
        mpBus->completeIn({}, STATUS_CANCELLED);
        mpBus->completeIn({}, STATUS_CANCELLED);
        ASSERT_EQ(mpBus->heldIn(), 1u);
        pStuckIrp = mpBus->inAt(0);
        pStuck = &mpAdapter->mInTransfers[2];
        ASSERT_EQ(pStuck->mpIrp, pStuckIrp);
        const double before = nowMs();
        mpAdapter->stop();
        EXPECT_EQ(nowMs() - before, 10'000.0);
        EXPECT_EQ(mpAdapter->mInPending, 1);
        // Teardown keeps the slot, and with it the adapter's memory, which
        // the bus driver's request still points into.
        USBMidiAdapterBase* pAdapter = mpAdapter;
        mpAdapter = nullptr;
        pAdapter->release();
        EXPECT_EQ(nowMs() - before, 20'000.0) << "teardown's own stop drained again";
        EXPECT_EQ(kernel().log().count("USBMidiAdapterBase::term - transfer " + pointerText(pStuck) +
                                       " never completed, left allocated"),
                  1u);
        EXPECT_EQ(kernel().log().count("USBMidiAdapterBase::release - adapter kept, 1 transfers never completed"), 1u);
        leaveBehind(pAdapter);
        leaveBehind(pStuck->mpBuffer);
        leaveBehind(pStuckIrp);
        // When the bus driver finally lets the read go, its routine runs on
        // the memory that was kept and submits nothing.
        mpBus->completeIn({});
        EXPECT_EQ(mpBus->readIrps().size(), 3u);
        mpBus.reset();
    });
}
