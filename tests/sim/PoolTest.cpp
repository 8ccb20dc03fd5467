// The simulated pool: blocks come filled with a non-zero pattern, misuses
// (double and unknown frees, overruns, writes after free, wrong tags and
// kinds, leaks, allocation on the streaming path, paged pool at any IRQL)
// are planted and must show as verifier records, and fault injection fails
// exactly the allocations it names. Tests that write outside
// a block skip under AddressSanitizer, which stops the run at the write.
#include "support/KernelFixture.h"
#include "support/Sanitizers.h"

#include "sim/kernel/IoManager.h"
#include "sim/kernel/Kernel.h"
#include "sim/kernel/Pool.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace txq7test;

namespace {

// Writes through a pointer the compiler cannot see as out of bounds.
void poke(void* p, ptrdiff_t offset, UCHAR value) {
    volatile UCHAR* pByte = static_cast<volatile UCHAR*>(p) + offset;
    *pByte = value;
}

class PoolTest : public KernelTest {
protected:
    sim::Pool& pool() { return kernel().pool(); }
};

} // namespace

TEST_F(PoolTest, FreshBlockHoldsANonZeroPattern) {
    runMain([&] {
        auto* pBlock = static_cast<UCHAR*>(ExAllocatePool(NonPagedPool, 100));
        ASSERT_NE(pBlock, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(pBlock) % 16, 0u);
        for (int i = 0; i < 100; ++i) {
            ASSERT_EQ(pBlock[i], sim::Pool::kFreshByte) << "byte " << i;
        }
        ExFreePoolWithTag(pBlock, 0);
    });
}

TEST_F(PoolTest, WriteAfterFreeIsFound) {
    if (kAddressSanitizer) {
        GTEST_SKIP() << "AddressSanitizer stops at the write itself";
    }
    runMain([&] {
        void* pBlock = ExAllocatePoolWithTag(NonPagedPool, 32, 0x74736554u);
        ExFreePoolWithTag(pBlock, 0x74736554u);
        EXPECT_EQ(static_cast<volatile UCHAR*>(pBlock)[5], sim::Pool::kFreedByte);
        poke(pBlock, 5, 0);
    });
    expectVerifierRecordAtEnd("pool.use-after-free");
}

// A machine kept for many runs empties the quarantine after each: every
// block freed in the run is checked then, once, and the next emptying finds
// nothing left to report.
TEST_F(PoolTest, EmptyingTheQuarantineChecksEachFreedBlockOnce) {
    if (kAddressSanitizer) {
        GTEST_SKIP() << "AddressSanitizer stops at the write itself";
    }
    runMain([&] {
        void* pUntouched = ExAllocatePool(NonPagedPool, 48);
        ExFreePool(pUntouched);
        void* pWritten = ExAllocatePool(NonPagedPool, 32);
        ExFreePool(pWritten);
        poke(pWritten, 31, 0);
    });
    pool().emptyQuarantine();
    expectVerifierRecord("pool.use-after-free");
    EXPECT_TRUE(verifier().clean()) << verifier().report();
    pool().emptyQuarantine();
    kernel().checkLeaks();
    EXPECT_TRUE(verifier().clean()) << verifier().report();
}

// What the emptied quarantine keeps of a big block for the next one of its
// size must come back as any fresh block does: the fresh pattern, not what
// the last owner left or the freed pattern, and guards that still hold.
TEST_F(PoolTest, ABigBlockAfterTheQuarantineWasEmptiedIsFresh) {
    constexpr size_t kBytes = 300u << 10;
    runMain([&] {
        auto* pFirst = static_cast<UCHAR*>(ExAllocatePool(NonPagedPool, kBytes));
        ASSERT_NE(pFirst, nullptr);
        std::memset(pFirst, 0x11, kBytes);
        ExFreePool(pFirst);
    });
    pool().emptyQuarantine();
    runMain([&] {
        auto* pSecond = static_cast<UCHAR*>(ExAllocatePool(NonPagedPool, kBytes));
        ASSERT_NE(pSecond, nullptr);
        size_t stale = 0;
        for (size_t i = 0; i < kBytes; ++i) {
            stale += pSecond[i] != sim::Pool::kFreshByte ? 1 : 0;
        }
        EXPECT_EQ(stale, 0u);
        ExFreePool(pSecond);
    });
    pool().emptyQuarantine();
    EXPECT_TRUE(verifier().clean()) << verifier().report();
}

TEST_F(PoolTest, FreeOfABlockThatIsNotLiveIsRecorded) {
    runMain([&] {
        void* pBlock = ExAllocatePool(NonPagedPool, 8);
        ExFreePool(pBlock);
        ExFreePool(pBlock);
        expectVerifierRecord("pool.double-free");
        int onTheStack = 0;
        ExFreePoolWithTag(&onTheStack, 0);
        expectVerifierRecord("pool.unknown-free");
        auto* pInner = static_cast<UCHAR*>(ExAllocatePool(NonPagedPool, 16));
        ExFreePool(pInner + 4);
        expectVerifierRecord("pool.unknown-free");
        ExFreePool(pInner);
    });
}

TEST_F(PoolTest, WriteOutsideABlockIsFoundAtFreeAndAtTheEnd) {
    if (kAddressSanitizer) {
        GTEST_SKIP() << "AddressSanitizer stops at the write itself";
    }
    runMain([&] {
        void* pBlock = ExAllocatePool(NonPagedPool, 13);
        poke(pBlock, 13, 0);
        ExFreePool(pBlock);
        expectVerifierRecord("pool.overrun");
        void* pUnder = ExAllocatePool(NonPagedPool, 8);
        poke(pUnder, -1, 0);
        leaveBehind(pUnder);
    });
    expectVerifierRecordAtEnd("pool.overrun");
}

TEST_F(PoolTest, BlockLeftAtTheEndIsALeakUnlessDeclared) {
    runMain([&] {
        leaveBehind(ExAllocatePool(NonPagedPool, 24));
        ExAllocatePool(NonPagedPool, 24);
    });
    expectVerifierRecordAtEnd("pool.leak");
}

TEST_F(PoolTest, FreeWithAnotherTagOrAsAnotherKindIsRecorded) {
    runMain([&] {
        void* pBlock = ExAllocatePoolWithTag(NonPagedPool, 8, 0x41414141u);
        ExFreePoolWithTag(pBlock, 0x42424242u);
        expectVerifierRecord("pool.tag-mismatch");

        // An IRP goes back with IoFreeIrp; the pool refuses it and it stays.
        PIRP pIrp = IoAllocateIrp(1, FALSE);
        ExFreePool(pIrp);
        expectVerifierRecord("pool.wrong-free");
        IoFreeIrp(pIrp);
    });
}

TEST_F(PoolTest, FaultInjectionFailsTheNthAllocation) {
    runMain([&] {
        pool().failNthAllocation(3);
        void* pBlocks[5];
        for (void*& pBlock : pBlocks) {
            pBlock = ExAllocatePool(NonPagedPool, 10);
        }
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(pBlocks[i] == nullptr, i == 2) << "allocation " << i + 1;
            if (pBlocks[i] != nullptr) {
                ExFreePool(pBlocks[i]);
            }
        }
        EXPECT_EQ(pool().counters().failedAllocations, 1u);
    });
}

TEST_F(PoolTest, FaultInjectionFailsEveryAllocationOfOneSize) {
    runMain([&] {
        pool().failAllocationsOfSize(64);
        EXPECT_EQ(ExAllocatePool(NonPagedPool, 64), nullptr);
        EXPECT_EQ(ExAllocatePool(NonPagedPool, 64), nullptr);
        void* pOther = ExAllocatePool(NonPagedPool, 65);
        EXPECT_NE(pOther, nullptr);
        ExFreePool(pOther);
        // IRPs fail only when asked for.
        PIRP pIrp = IoAllocateIrp(1, FALSE);
        EXPECT_NE(pIrp, nullptr);
        IoFreeIrp(pIrp);
        pool().failAllocationsOfSize(IoSizeOfIrp(1), true);
        EXPECT_EQ(IoAllocateIrp(1, FALSE), nullptr);
        pool().clearFaults();
        void* pBlock = ExAllocatePool(NonPagedPool, 64);
        EXPECT_NE(pBlock, nullptr);
        ExFreePool(pBlock);
    });
}

// The plans for one kind count and match that kind alone, beside the pool
// plans, and never touch what the system allocates for itself.
TEST_F(PoolTest, KindPlansFailOnlyTheirKindAndSpareTheSystem) {
    runMain([&] {
        auto irp = [](sim::AllocationOrigin origin) {
            return sim::Kernel::current().io().allocateIrp(1, nullptr, origin);
        };
        pool().failNthOfKind(sim::BlockKind::Irp, 2);
        void* pBlock = ExAllocatePool(NonPagedPool, IoSizeOfIrp(1)); // not counted
        ASSERT_NE(pBlock, nullptr);
        PIRP pSystem = irp(sim::AllocationOrigin::System);            // not counted
        ASSERT_NE(pSystem, nullptr);
        PIRP pFirst = irp(sim::AllocationOrigin::Driver);
        ASSERT_NE(pFirst, nullptr);
        EXPECT_EQ(irp(sim::AllocationOrigin::Driver), nullptr);
        PIRP pThird = irp(sim::AllocationOrigin::Driver);
        EXPECT_NE(pThird, nullptr);
        EXPECT_EQ(pool().counters().failedByKind[size_t(sim::BlockKind::Irp)], 1u);
        EXPECT_EQ(pool().counters().failedByKind[size_t(sim::BlockKind::Pool)], 0u);

        pool().failSizeOfKind(sim::BlockKind::Irp, IoSizeOfIrp(2));
        EXPECT_EQ(IoAllocateIrp(2, FALSE), nullptr);
        PIRP pSystemTwo = sim::Kernel::current().io().allocateIrp(2, nullptr, sim::AllocationOrigin::System);
        EXPECT_NE(pSystemTwo, nullptr);
        PIRP pOne = IoAllocateIrp(1, FALSE);
        EXPECT_NE(pOne, nullptr);
        void* pSameSize = ExAllocatePool(NonPagedPool, IoSizeOfIrp(2));
        EXPECT_NE(pSameSize, nullptr);
        pool().clearFaults();
        PIRP pAfter = IoAllocateIrp(2, FALSE);
        EXPECT_NE(pAfter, nullptr);
        for (PIRP pIrp : {pSystem, pFirst, pThird, pSystemTwo, pOne, pAfter}) {
            if (pIrp != nullptr) {
                IoFreeIrp(pIrp);
            }
        }
        ExFreePool(pBlock);
        if (pSameSize != nullptr) {
            ExFreePool(pSameSize);
        }
    });
}

TEST_F(PoolTest, AllocationWhileStreamingIsRecordedAndCounted) {
    runMain([&] {
        sim::PoolCounters before = pool().counters();
        pool().setStreaming(true);
        void* pBlock = ExAllocatePool(NonPagedPool, 16);
        pool().setStreaming(false);
        expectVerifierRecord("pool.streaming-allocation");
        ExFreePool(pBlock);
        sim::PoolCounters after = pool().counters();
        EXPECT_EQ(after.allocations - before.allocations, 1u);
        EXPECT_EQ(after.frees - before.frees, 1u);
        EXPECT_EQ(after.blocksInUse, before.blocksInUse);
        EXPECT_EQ(after.bytesInUse, before.bytesInUse);
    });
}

// Both non-paged types may be allocated at PASSIVE_LEVEL and DISPATCH_LEVEL;
// paged pool is recorded at any IRQL, since the driver keeps all its memory
// non-paged, and at DISPATCH_LEVEL it is a misuse on the platform too.
TEST_F(PoolTest, OnlyNonPagedPoolIsAllocatedWithoutARecord) {
    const struct {
        KIRQL irql;
        POOL_TYPE type;
        std::vector<std::string> records;
    } cases[] = {
        {PASSIVE_LEVEL, NonPagedPool, {}},
        {DISPATCH_LEVEL, NonPagedPool, {}},
        {PASSIVE_LEVEL, NonPagedPoolNx, {}},
        {DISPATCH_LEVEL, NonPagedPoolNx, {}},
        {PASSIVE_LEVEL, PagedPool, {"pool.paged"}},
        {DISPATCH_LEVEL, PagedPool, {"pool.paged", "pool.irql"}},
    };
    runMain([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE("IRQL " + std::to_string(c.irql) + ", pool type " + std::to_string(int(c.type)));
            void* pBlock = nullptr;
            scheduler().runAtIrql(c.irql, [&] { pBlock = ExAllocatePoolWithTag(c.type, 16, 0x74736554u); });
            ASSERT_NE(pBlock, nullptr);
            for (const std::string& record : c.records) {
                expectVerifierRecord(record);
            }
            EXPECT_TRUE(verifier().clean()) << verifier().report();
            ExFreePoolWithTag(pBlock, 0);
        }
    });
}

// The platform objects a driver keeps in its own pool blocks: freeing the
// block while its timer is set, its DPC queued or its lock held is caught on
// the way through ExFreePoolWithTag itself, and names where each was set,
// queued or taken.
TEST_F(PoolTest, FreeingABlockThatHoldsASetTimerAQueuedDpcOrAHeldLockIsRecorded) {
    struct Holder {
        ULONG before;
        KTIMER timer;
        KDPC dpc;
        KSPIN_LOCK lock;
    };
    runMain([&] {
        auto* pHolder = static_cast<Holder*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Holder), 0x646c6f48u));
        ASSERT_NE(pHolder, nullptr);
        KeInitializeTimer(&pHolder->timer);
        KeInitializeDpc(&pHolder->dpc, [](PKDPC, PVOID, PVOID, PVOID) { ADD_FAILURE() << "the freed DPC ran"; },
                        nullptr);
        KeInitializeSpinLock(&pHolder->lock);
        KeSetTimer(&pHolder->timer, relativeMs(10), nullptr);
        KIRQL old;
        KeAcquireSpinLock(&pHolder->lock, &old);
        // At DISPATCH_LEVEL the DPC stays queued on this processor.
        EXPECT_TRUE(KeInsertQueueDpc(&pHolder->dpc, nullptr, nullptr));
        ExFreePoolWithTag(pHolder, 0x646c6f48u);
        const struct {
            const char* check;
            const char* names; // where the object was set, queued or taken
        } kRecords[] = {
            {"timer.freed-while-set", ", still set by thread 'main'"},
            {"dpc.freed-while-queued", ", queued by thread 'main'"},
            {"spinlock.freed-while-held", ", taken by thread 'main'"},
        };
        for (const auto& expected : kRecords) {
            SCOPED_TRACE(expected.check);
            std::string message;
            for (const sim::VerifierRecord& record : verifier().records()) {
                if (record.check == expected.check) {
                    message = record.message;
                }
            }
            EXPECT_NE(message.find("freed by thread 'main'"), std::string::npos) << message;
            EXPECT_NE(message.find(expected.names), std::string::npos) << message;
            expectVerifierRecord(expected.check);
        }
        KeLowerIrql(old);
        LARGE_INTEGER past = relativeMs(20);
        KeDelayExecutionThread(KernelMode, FALSE, &past); // the timer's time passes: nothing touches the block
    });
}

namespace {

// Named, kept out of line and not ending in a tail call, so that the leak
// records can name them as the code that allocated.
void* volatile gpLeft = nullptr;
[[gnu::noinline]] void leakPoolBlockForTheRecord() {
    gpLeft = ExAllocatePoolWithTag(NonPagedPool, 24, 0x6b61654cu);
}
[[gnu::noinline]] void leakIrpForTheRecord() { gpLeft = IoAllocateIrp(2, FALSE); }

} // namespace

// What is left at the end of a run is named with where it was allocated: the
// simulated context, the time and the code that asked for it.
TEST(PoolLeakRecords, NameWhereTheBlockOrIrpWasAllocated) {
    sim::Kernel kernel;
    sim::Kernel::Scope scope(kernel);
    ASSERT_EQ(kernel.scheduler().runMain([] {
        LARGE_INTEGER interval;
        interval.QuadPart = -5 * 10'000;
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
        leakPoolBlockForTheRecord();
        leakIrpForTheRecord();
    }),
              sim::RunResult::Finished);
    kernel.checkLeaks();
    const struct {
        const char* check;
        const char* function;
    } kLeaks[] = {{"pool.leak", "leakPoolBlockForTheRecord"}, {"io.irp-leak", "leakIrpForTheRecord"}};
    for (const auto& leak : kLeaks) {
        SCOPED_TRACE(leak.check);
        std::string message;
        for (const sim::VerifierRecord& record : kernel.verifier().records()) {
            if (record.check == leak.check) {
                message = record.message;
            }
        }
        EXPECT_NE(message.find("allocated by thread 'main' (IRQL 0) at 5.000"), std::string::npos) << message;
        const char* pSymbolize = std::getenv("TXQ7_SYMBOLIZE");
        if (pSymbolize == nullptr || std::string(pSymbolize) != "0") {
            EXPECT_NE(message.find(leak.function), std::string::npos) << message;
        }
        EXPECT_TRUE(kernel.verifier().consume(leak.check));
    }
    EXPECT_TRUE(kernel.verifier().clean()) << kernel.verifier().report();
}
