// The simulated pool behind ExAllocatePool* / ExFreePool*, and the memory of
// the I/O manager's IRPs, objects and string buffers.
//
// Every block is tracked with its size, tag, kind and where it was allocated
// (the simulated thread and time, plus the caller's address). The pool is as
// unkind as the platform's, so faults show:
//   - fresh blocks hold kFreshByte, never zeros;
//   - a guard of kGuardBytes on each side holds kGuardByte and is checked at
//     free and at the end of the run (and is poisoned for ASan, so an access
//     past either end stops at once under ASan);
//   - freed blocks are filled with kFreedByte and kept in a quarantine
//     (poisoned for ASan) for a while, so a use after free reads garbage, a
//     write after free is found when the block leaves the quarantine, and
//     ASan catches either at the access;
//   - double frees, frees of unknown addresses, frees with a wrong tag, and
//     blocks still allocated at the end (not declared as left on purpose) are
//     verifier records.
// Fault injection: fail the n-th allocation from now, or every allocation of
// one size. While a test declares the run streaming, every allocation is a
// misuse. Counters serve the benchmarks' "allocates nothing" check.
#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace sim {

class Kernel;

// What a block holds: decides which free is right and which leak check
// reports it.
enum class BlockKind : uint8_t {
    Pool,          // ExAllocatePool*: freed with ExFreePool*
    Irp,           // IoAllocateIrp / IoBuildDeviceIoControlRequest: IoFreeIrp
    UnicodeString, // a buffer the Rtl or Io functions allocated: RtlFreeUnicodeString
    Object,        // driver and device objects: the I/O manager's own
    WorkItem,      // IoAllocateWorkItem: IoFreeWorkItem
};

constexpr size_t kBlockKinds = size_t(BlockKind::WorkItem) + 1; // the last kind above, plus one

const char* blockKindName(BlockKind kind);

// Who asks for a block. Fault plans aim at the driver under test: the
// system's own allocations (the PnP manager's IRPs) never fail for them, as
// a plan meant for one driver does not make the rest of a real system fail.
enum class AllocationOrigin : uint8_t { Driver, System };

struct PoolCounters {
    uint64_t allocations = 0;        // successful allocations of any kind
    uint64_t frees = 0;              // successful frees
    uint64_t failedAllocations = 0;  // allocations fault injection refused
    std::array<uint64_t, kBlockKinds> failedByKind{}; // the same, by BlockKind
    uint64_t bytesInUse = 0;
    uint64_t blocksInUse = 0;
};

class Pool {
public:
    static constexpr uint8_t kFreshByte = 0xA5;
    static constexpr uint8_t kFreedByte = 0xDD;
    static constexpr uint8_t kGuardByte = 0xFB;
    static constexpr size_t kGuardBytes = 16;
    static constexpr size_t kQuarantineBlocksMax = 4096;
    static constexpr size_t kQuarantineBytesMax = 16u << 20;
    // The tag ExAllocatePool gives its blocks on the platform: "None".
    static constexpr uint32_t kUntaggedTag = 0x656E6F4E;

    explicit Pool(Kernel& kernel);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Allocates a tracked block, or returns null when fault injection refuses
    // it. `pCaller` is the return address of the platform function, kept to
    // say where a leaked or misused block came from. Every allocating
    // function of the simulation comes through here, so each kind of block
    // falls under the fault plans below.
    void* allocate(size_t bytes, uint32_t tag, BlockKind kind, const void* pCaller,
                   AllocationOrigin origin = AllocationOrigin::Driver);

    // Frees a block: records a double or unknown free, a wrong tag (a non-zero
    // tag that differs from the block's), a wrong kind, or an overrun. Returns
    // false (and frees nothing) when the address is not a live block.
    bool free(void* p, uint32_t tag, BlockKind kind, const void* pCaller);

    // True when p is the base of a live block of this kind.
    bool isLive(const void* p, BlockKind kind) const;
    // "allocated by thread 'pnp' (IRQL 0) at 1.000 ms from test_sim+0x1234".
    std::string describe(const void* p) const;

    // Fault injection, off by default. failNthAllocation(1) fails the next
    // allocation of any kind; failAllocationsOfSize(n) fails every one of n
    // bytes until cleared. Both count only ExAllocatePool* requests unless
    // `allKinds` is set, so IRP allocations fail only when a test asks.
    void failNthAllocation(uint64_t n, bool allKinds = false);
    void failAllocationsOfSize(size_t bytes, bool allKinds = false);
    // Plans for one kind alone, beside those: fail the n-th allocation of
    // this kind from now (counted apart from every other kind and plan), or
    // every allocation of this kind of exactly this many bytes (an IRP's
    // size is IoSizeOfIrp of its stack count). n = 0 or bytes = 0: off.
    void failNthOfKind(BlockKind kind, uint64_t n);
    void failSizeOfKind(BlockKind kind, size_t bytes);
    void clearFaults();

    // While set, every allocation is recorded as "pool.streaming-allocation".
    void setStreaming(bool streaming);
    bool streaming() const;

    PoolCounters counters() const;
    // How many live blocks of a kind carry each tag.
    std::map<uint32_t, size_t> liveBlocksByTag(BlockKind kind) const;

    // Names a caller's code address for verifier messages:
    // "module+0xoffset (function at file:line)". The name comes from
    // addr2line, asked once per address and only for messages; TXQ7_SYMBOLIZE=0
    // leaves it out.
    std::string describeCode(const void* pCode) const;

    // Checks every live block's guards and every quarantined block's poison,
    // then records each live Pool or UnicodeString block not declared left
    // over. IRPs and objects are left to the I/O manager's check.
    void checkLeaks();

    // Checks every quarantined block's poison, as checkLeaks does, and gives
    // them all back. A machine kept for many short runs calls it after each,
    // so each block is checked once, at the end of the run that freed it.
    // A few blocks of kSpareBytesMin or more stay, poisoned, for the next
    // allocation of the same size (the adapter's block, in every run): the
    // C library would map fresh pages for each and unmap them again.
    void emptyQuarantine();

    // Every live block of a kind, in allocation order (for the I/O manager's
    // leak check).
    template <typename F> void forEachLive(BlockKind kind, F&& f) const {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const auto& [base, block] : mBlocks) {
            if (block.kind == kind) {
                f(reinterpret_cast<void*>(base), block.bytes);
            }
        }
    }

private:
    struct Block {
        size_t bytes;
        uint32_t tag;
        BlockKind kind;
        uint64_t serial;
        const void* pCaller;
        std::string where;
    };
    struct Freed {
        uintptr_t base;
        Block block;
        std::string freedWhere;
        const void* pFreeCaller;
    };

    static constexpr size_t kSpareBytesMin = 64u << 10;
    static constexpr size_t kSparesMax = 4;

    bool shouldFail(size_t bytes, BlockKind kind, AllocationOrigin origin);
    uint8_t* takeSpare(size_t rawSize); // mMutex held
    bool guardsIntact(uintptr_t base, size_t bytes) const;
    void quarantine(Freed freed);
    void release(const Freed& freed, bool check);
    bool lookUpForFree(uintptr_t base, const void* pCaller, Block* pBlock);
    void recordIfWrittenAfterFree(const Freed& freed);
    std::string whereNow() const;
    std::string site(const std::string& where, const void* pCaller) const;

    Kernel& mKernel;
    mutable std::mutex mMutex;
    std::map<uintptr_t, Block> mBlocks;
    std::deque<Freed> mQuarantine;
    std::vector<std::pair<size_t, uint8_t*>> mSpares; // raw size and memory, poisoned
    size_t mQuarantineBytes = 0;
    uint64_t mSerial = 0;
    PoolCounters mCounters;
    uint64_t mFailCountdown = 0; // 0: off
    bool mFailCountdownAllKinds = false;
    size_t mFailSize = 0;
    bool mFailSizeSet = false;
    bool mFailSizeAllKinds = false;
    std::array<uint64_t, kBlockKinds> mKindCountdown{}; // 0: off
    std::array<size_t, kBlockKinds> mKindFailSize{};    // 0: off
    bool mStreaming = false;
    mutable std::mutex mSymbolMutex;
    mutable std::map<const void*, std::string> mSymbols;
};

// "0x7f12345678": how verifier messages name an address.
std::string hexAddress(const void* p);

// A code address as "module+0xoffset" (the symbol instead when the dynamic
// symbol table has it), for `addr2line -f -C -e MODULE OFFSET`. Cheap: no
// process is started. Pool::describeCode adds the function and line.
std::string describeCodeAddress(const void* pCode);


} // namespace sim
