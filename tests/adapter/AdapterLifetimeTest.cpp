// The adapter's lifetime on a fake bus: the reference count and teardown,
// stop's cancels and bounded drains (on virtual time, so ten 1000 ms waits
// take no wall time), the spare IRP, and the mended faults of teardown:
// drains that returned at once after an earlier idle moment, queues freed
// while output could still run, slots freed under the bus driver, a transfer
// claimed just before stop's cancel, an adapter freed under a completion
// routine that has dropped its last count, and an adapter kept for a
// transfer that ignored its cancel and never freed once it came back. Interlocked hold points stop the
// engine or a routine at the exact operation where each window opens.
#include "support/EngineHarness.h"

#include "sim/kernel/DebugLog.h"
#include "sim/kernel/IoManager.h"
#include "sim/kernel/Pool.h"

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
        sim::ThreadId releaser = releaseAfterMs("IofCallDriver", 5);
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

namespace {

// A transfer whose slot is claimed, on its way to the bus, when stop runs.
struct ClaimCase {
    const char* name;
    bool read; // a read re-armed by a completion, or a write of a producer's kick
};

} // namespace

class StopAfterClaim : public AdapterTest, public ::testing::WithParamInterface<ClaimCase> {};

// The engine is held right after claiming the slot, before it prepares the
// transfer, while stop clears the handles, cancels the busy slot (whose IRP
// is not at the bus yet) and drains. The claim already cleared the slot's
// cancel mark and preparing clears the IRP's Cancel flag, so only the look
// at the handle after the claim keeps the transfer from reaching the bus
// uncancelled, where it would stay and hold stop's drain for ten seconds.
TEST_P(StopAfterClaim, TransferClaimedBeforeStopsCancelNeverReachesTheBus) {
    const bool read = GetParam().read;
    runMain([&] {
        build();
        if (read) {
            mpAdapter->setStreamActive(TRUE);
            ASSERT_EQ(mpBus->heldIn(), 3u);
        }
        // Slots 0 to 2 carry the reads: the replacement claims slot 3.
        UsbTransfer& slot = read ? mpAdapter->mInTransfers[3] : mpAdapter->mOutTransfers[0];
        scheduler().armInterlocked(&slot.mCancelled, sim::Scheduler::Edge::After, "test.claimed");
        sim::ThreadId engine = scheduler().spawn("engine", [&] {
            if (read) {
                mpBus->completeIn({});
            } else {
                queueRender(mpAdapter, 0, packetsOf({0}));
                mpAdapter->kickOutput();
            }
        });
        scheduler().waitUntilHeld("test.claimed");
        ASSERT_EQ(slot.mBusy, 1);
        sim::ThreadId releaser = releaseAfterMs("test.claimed", 5);
        const double before = nowMs();
        mpAdapter->stop();
        EXPECT_EQ(nowMs() - before, 5.0) << "stop waited for a transfer submitted after its cancel";
        scheduler().join(releaser);
        scheduler().join(engine);
        EXPECT_EQ(mpBus->heldIn(), 0u);
        EXPECT_EQ(mpBus->heldOut(), 0u);
        EXPECT_EQ(mpBus->readIrps().size(), read ? 3u : 0u) << "the claimed read was submitted";
        EXPECT_TRUE(mpBus->writes().empty()) << "the claimed write was submitted";
        EXPECT_EQ(mpAdapter->mInPending, 0);
        EXPECT_EQ(mpAdapter->mOutBusy, 0);
        EXPECT_EQ(slot.mBusy, 0);
    });
}

INSTANTIATE_TEST_SUITE_P(Directions, StopAfterClaim,
                         ::testing::Values(ClaimCase{"Read", true}, ClaimCase{"Write", false}),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

// A completion routine that has dropped the last count of its side.
struct LastCountCase {
    const char* name;
    bool read; // the last read's completion, or the only write's
};

} // namespace

class RoutinePastItsLastCount : public AdapterTest, public ::testing::WithParamInterface<LastCountCase> {
protected:
    // One transfer of the direction at the bus, then its completion on
    // processor 1 held right after the decrement that brings its side's
    // count from 1 to 0, at hold point "test.last-count".
    void holdRoutineAfterItsLastCount(bool read) {
        build();
        volatile LONG* pCount = read ? &mpAdapter->mInPending : &mpAdapter->mOutBusy;
        if (read) {
            mpAdapter->setStreamActive(TRUE);
            mpBus->completeIn({}, STATUS_CANCELLED);
            mpBus->completeIn({}, STATUS_CANCELLED);
            ASSERT_EQ(mpBus->heldIn(), 1u);
        } else {
            queueRender(mpAdapter, 0, packetsOf({0}));
            mpAdapter->kickOutput();
            ASSERT_EQ(mpBus->heldOut(), 1u);
        }
        ASSERT_EQ(*pCount, 1);
        scheduler().armInterlocked(pCount, sim::Scheduler::Edge::After, "test.last-count");
        scheduler().queueOnProcessor(1, [this, read] {
            if (read) {
                mpBus->completeIn({}, STATUS_CANCELLED);
            } else {
                mpBus->completeOut();
            }
        });
        scheduler().waitUntilHeld("test.last-count");
        ASSERT_EQ(*pCount, 0);
    }
};

// The routine is held on another processor right after the decrement that
// brings its side's count to 0, before the rest of its work on the adapter
// (setting the idle event, giving the slot back, leaving the input gate).
// Stop's drain then finds the count at 0 at once; teardown must still wait
// for the routine to end before it frees the slots and the adapter.
TEST_P(RoutinePastItsLastCount, TeardownFreesTheAdapterOnlyOnceTheRoutineEnded) {
    const bool read = GetParam().read;
    runMain([&] {
        holdRoutineAfterItsLastCount(read);
        ASSERT_FALSE(HasFatalFailure());
        USBMidiAdapterBase* pAdapter = mpAdapter;
        mpAdapter = nullptr;
        bool liveWhileTheRoutineRan = false;
        sim::ThreadId releaser = scheduler().spawn("releaser", [&] {
            LARGE_INTEGER delay = relativeMs(5);
            KeDelayExecutionThread(KernelMode, FALSE, &delay);
            liveWhileTheRoutineRan = kernel().pool().isLive(pAdapter, sim::BlockKind::Pool);
            // A routine let go on freed memory would run on garbage; it stays
            // held, and the run ends with it stuck.
            if (liveWhileTheRoutineRan) {
                scheduler().release("test.last-count");
            }
        });
        const double before = nowMs();
        pAdapter->release();
        EXPECT_GE(nowMs() - before, 5.0) << "teardown did not wait for the routine";
        scheduler().join(releaser);
        EXPECT_TRUE(liveWhileTheRoutineRan) << "teardown freed the adapter under a running completion routine";
        EXPECT_EQ(kernel().pool().isLive(pAdapter, sim::BlockKind::Pool), false);
        mpBus.reset();
    });
}

// The same routine held past teardown's bounded wait for it: the last
// release gives up waiting and keeps the adapter, and the routine, once it
// goes on, is the last one out and frees it.
TEST_P(RoutinePastItsLastCount, RoutineHeldPastTeardownsWaitFreesTheAdapterWhenItEnds) {
    const bool read = GetParam().read;
    runMain([&] {
        holdRoutineAfterItsLastCount(read);
        ASSERT_FALSE(HasFatalFailure());
        USBMidiAdapterBase* pAdapter = mpAdapter;
        mpAdapter = nullptr;
        bool liveWhenLetGo = false;
        sim::ThreadId releaser = scheduler().spawn("releaser", [&] {
            LARGE_INTEGER delay = relativeMs(5'000);
            KeDelayExecutionThread(KernelMode, FALSE, &delay);
            liveWhenLetGo = kernel().pool().isLive(pAdapter, sim::BlockKind::Pool);
            if (liveWhenLetGo) {
                scheduler().release("test.last-count");
            }
        });
        pAdapter->release();
        EXPECT_TRUE(kernel().pool().isLive(pAdapter, sim::BlockKind::Pool))
            << "teardown freed the adapter under a running completion routine";
        scheduler().join(releaser);
        EXPECT_TRUE(liveWhenLetGo);
        EXPECT_FALSE(kernel().pool().isLive(pAdapter, sim::BlockKind::Pool))
            << "the adapter is still allocated after the routine that held it ended";
        EXPECT_EQ(kernel().log().count("USBMidiAdapterBase::release - adapter freed, its last transfer came back"), 1u);
        mpBus.reset();
    });
}

INSTANTIATE_TEST_SUITE_P(Directions, RoutinePastItsLastCount,
                         ::testing::Values(LastCountCase{"Read", true}, LastCountCase{"Write", false}),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

// Transfers that ignore stop's cancel, and the order in which the bus
// finally lets them go.
struct StragglerCase {
    const char* name;
    bool read;      // a read stays at the bus
    bool write;     // a write stays at the bus
    bool readFirst; // with both: the read comes back first
};

} // namespace

class StragglerAfterLastRelease : public AdapterTest, public ::testing::WithParamInterface<StragglerCase> {};

// Stop gives up on a transfer that ignores its cancel after ten waits per
// side, and teardown keeps the slot and the adapter's memory, which the bus
// driver's request still points into. When the last straggler finally comes
// back, its routine submits nothing and frees the adapter: the leak check at
// the end finds nothing left behind.
TEST_P(StragglerAfterLastRelease, AdapterKeptForItIsFreedWhenTheLastOneComesBack) {
    const StragglerCase& c = GetParam();
    runMain([&] {
        build();
        mpBus->ignoreCancel = true;
        if (c.read) {
            mpAdapter->setStreamActive(TRUE);
            ASSERT_EQ(mpBus->heldIn(), 3u);
            // Two reads end normally once cancelled; one ignores the cancel.
            mpBus->completeIn({}, STATUS_CANCELLED);
            mpBus->completeIn({}, STATUS_CANCELLED);
            ASSERT_EQ(mpBus->heldIn(), 1u);
        }
        if (c.write) {
            queueRender(mpAdapter, 0, packetsOf({0}));
            mpAdapter->kickOutput();
            ASSERT_EQ(mpBus->heldOut(), 1u);
        }
        const double sideWaitsMs = 10'000.0 * ((c.read ? 1 : 0) + (c.write ? 1 : 0));
        const double before = nowMs();
        mpAdapter->stop();
        EXPECT_EQ(nowMs() - before, sideWaitsMs);
        USBMidiAdapterBase* pAdapter = mpAdapter;
        mpAdapter = nullptr;
        pAdapter->release();
        EXPECT_EQ(nowMs() - before, 2 * sideWaitsMs) << "teardown's own stop drained again";
        const int stuck = (c.read ? 1 : 0) + (c.write ? 1 : 0);
        EXPECT_EQ(kernel().log().count("USBMidiAdapterBase::release - adapter kept, " + std::to_string(stuck) +
                                       " transfers never completed"),
                  1u);
        EXPECT_TRUE(kernel().pool().isLive(pAdapter, sim::BlockKind::Pool))
            << "the adapter was freed under a transfer the bus driver still holds";
        const size_t reads = mpBus->readIrps().size();
        auto comeBack = [&](bool read) {
            if (read) {
                mpBus->completeIn({});
            } else {
                mpBus->completeOut();
            }
        };
        if (c.read && c.write) {
            comeBack(c.readFirst);
            EXPECT_TRUE(kernel().pool().isLive(pAdapter, sim::BlockKind::Pool))
                << "the adapter was freed while a write or read was still at the bus";
            comeBack(!c.readFirst);
        } else {
            comeBack(c.read);
        }
        EXPECT_EQ(mpBus->readIrps().size(), reads) << "a straggler's routine submitted again";
        EXPECT_EQ(mpBus->heldIn() + mpBus->heldOut(), 0u);
        EXPECT_FALSE(kernel().pool().isLive(pAdapter, sim::BlockKind::Pool))
            << "the adapter is still allocated after its last transfer came back";
        EXPECT_EQ(kernel().log().count("USBMidiAdapterBase::release - adapter freed, its last transfer came back"), 1u);
        mpBus.reset();
    });
}

INSTANTIATE_TEST_SUITE_P(Transfers, StragglerAfterLastRelease,
                         ::testing::Values(StragglerCase{"Read", true, false, false},
                                           StragglerCase{"Write", false, true, false},
                                           StragglerCase{"ReadComesBackBeforeWrite", true, true, true},
                                           StragglerCase{"WriteComesBackBeforeRead", true, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });
