/*
 * Hands out heap blocks framed by a guard area on each side and files them in a map under the
 * address the caller sees. Freeing checks kind, tag and guards, fills the block with a pattern and
 * parks it in a quarantine, where a later write shows up as a changed byte. Blocks leave the
 * quarantine when it outgrows its limits or is emptied, and some large ones are then kept as
 * spares for allocate to reuse. Misuse is recorded in the kernel's verifier together with the
 * sites involved. mMutex guards the block lists, counters and fault settings; mSymbolMutex guards
 * just the cache of code names.
 */
#include "sim/kernel/Pool.h"

#include "sim/kernel/IoManager.h"
#include "sim/kernel/Kernel.h"
#include "sim/kernel/Scheduler.h"

#include <dlfcn.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define TXQ7_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test needs a nested #if: a compiler without __has_feature could not parse the call
// in the same condition that asks whether it is defined.
#define TXQ7_POOL_ASAN 1
#endif
#endif

// The loop over every byte of a freed block reads memory the pool has just
// unpoisoned; under the sanitizers a check of each word costs more than the
// comparison, and the block is some 300 KB for every adapter freed.
#if defined(__clang__) || defined(__GNUC__)
#define TXQ7_UNCHECKED_SCAN __attribute__((no_sanitize("address", "undefined")))
#else
#define TXQ7_UNCHECKED_SCAN
#endif

#if defined(TXQ7_POOL_ASAN)
#include <sanitizer/asan_interface.h>
// Once a range is poisoned, AddressSanitizer reports an instrumented access to it on the spot. The
// fill patterns also reveal writes by code that is not instrumented.
#define TXQ7_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define TXQ7_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
// Without the sanitizer the arguments are still used, which avoids warnings about unused
// variables; detection then rests on the fill patterns alone.
#define TXQ7_POISON(p, n) ((void)(p), (void)(n))
#define TXQ7_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace sim {

namespace {

// Blocks are known by the address the caller holds, but std::free needs the one std::malloc
// returned, which lies one guard lower.
uint8_t* rawOf(uintptr_t base) { return reinterpret_cast<uint8_t*>(base) - Pool::kGuardBytes; }

// Guard, contents, guard. A request for 0 bytes still occupies both guards and so gets an address
// of its own.
size_t rawBytes(size_t bytes) { return Pool::kGuardBytes + bytes + Pool::kGuardBytes; }



// The first byte of a guard that no longer holds the guard pattern, or null.
// Whole words are compared first: every freed block is checked, and the
// adapter's is some 300 KB.
TXQ7_UNCHECKED_SCAN const uint8_t* firstBroken(const uint8_t* p, size_t bytes, uint8_t pattern) {
    // Multiplying by 0x01 in every byte repeats the pattern: 0xAB becomes 0xABABABABABABABAB.
    const uint64_t words = 0x0101010101010101ull * pattern;
    size_t i = 0;
    for (; i + sizeof words <= bytes; i += sizeof words) {
        uint64_t word;
        // The copy allows for a p that is not aligned for a 64-bit read.
        std::memcpy(&word, p + i, sizeof word);
        if (word != words) {
            // Leaves i at the start of the differing word, so the byte loop below can name the
            // exact byte.
            break;
        }
    }
    // Also covers the tail shorter than a word: of 20 bytes, the word loop compares 0 to 15 and
    // this one 16 to 19.
    for (; i < bytes; ++i) {
        if (p[i] != pattern) {
            return p + i;
        }
    }
    return nullptr;
}

} // namespace

std::string hexAddress(const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

const char* blockKindName(BlockKind kind) {
    switch (kind) {
    case BlockKind::Pool: return "pool block";
    case BlockKind::Irp: return "IRP";
    case BlockKind::UnicodeString: return "Unicode string buffer";
    case BlockKind::Object: return "I/O object";
    case BlockKind::WorkItem: return "work item";
    }
    // Reached just for a value outside the enumeration; leaving out a default label lets the
    // compiler warn about a kind that has no name here.
    return "block";
}

namespace {

// The module and offset of a code address, for addr2line; empty module when
// the loader does not know the address.
std::string moduleOffset(const void* pCode, std::string* pModule, uintptr_t* pOffset) {
    Dl_info info{};
    if (pCode == nullptr) {
        return "an unknown caller";
    }
    if (dladdr(pCode, &info) == 0 || info.dli_fname == nullptr) {
        return hexAddress(pCode);
    }
    char text[512];
    // When the loader knows a symbol, its name is enough: *pModule stays empty, which tells
    // describeCode not to run addr2line.
    if (info.dli_sname != nullptr) {
        std::snprintf(text, sizeof text, "%s+0x%" PRIxPTR, info.dli_sname,
                      reinterpret_cast<uintptr_t>(pCode) - reinterpret_cast<uintptr_t>(info.dli_saddr));
        return text;
    }
    *pModule = info.dli_fname;
    *pOffset = reinterpret_cast<uintptr_t>(pCode) - reinterpret_cast<uintptr_t>(info.dli_fbase);
    // The offset is relative to where the module was loaded: code at 0x51234 in a module based at
    // 0x50000 gives 0x1234.
    std::snprintf(text, sizeof text, "%s+0x%" PRIxPTR, info.dli_fname, *pOffset);
    return text;
}

// "function at file:line" for a return address, or "" when addr2line cannot tell.
std::string symbolize(const std::string& module, uintptr_t offset) {
    const char* pSetting = std::getenv("TXQ7_SYMBOLIZE");
    // Setting the variable to "0" turns the lookup off. A quote in the path would end the quoted
    // shell argument below, so such a module goes without a name.
    if ((pSetting != nullptr && std::strcmp(pSetting, "0") == 0) || module.find('\'') != std::string::npos) {
        return {};
    }
    char command[640];
    // A return address points after the call: the call is one byte before.
    std::snprintf(command, sizeof command, "addr2line -f -C -e '%s' 0x%" PRIxPTR " 2>/dev/null", module.c_str(),
                  offset - 1);
    FILE* pPipe = popen(command, "r");
    if (pPipe == nullptr) {
        return {};
    }
    char function[512] = {};
    char place[512] = {};
    // With -f, addr2line prints two lines per address, the function and then file:line; both are
    // needed.
    bool read = std::fgets(function, sizeof function, pPipe) != nullptr &&
                std::fgets(place, sizeof place, pPipe) != nullptr;
    pclose(pPipe);
    if (!read || function[0] == '?') {
        return {};
    }
    function[std::strcspn(function, "\n")] = 0;
    // Cutting at the first space also drops a suffix such as " (discriminator 3)".
    place[std::strcspn(place, " \n")] = 0;
    // Keeps the last path component: "/src/sim/a.cpp:12" becomes "a.cpp:12".
    const char* pFile = std::strrchr(place, '/');
    return std::string(function) + " at " + (pFile == nullptr ? place : pFile + 1);
}

} // namespace

// The cheap form: it neither starts addr2line nor uses the cache, and drops the module and offset.
std::string describeCodeAddress(const void* pCode) {
    std::string module;
    uintptr_t offset = 0;
    return moduleOffset(pCode, &module, &offset);
}

std::string Pool::describeCode(const void* pCode) const {
    if (pCode == nullptr) {
        return "an unknown caller";
    }
    // Has a mutex of its own because describe and checkLeaks get here with mMutex held; taking
    // mMutex again would deadlock. It stays locked while addr2line runs, so an address wanted by
    // two threads is resolved once.
    std::lock_guard<std::mutex> lock(mSymbolMutex);
    auto it = mSymbols.find(pCode);
    if (it != mSymbols.end()) {
        return it->second;
    }
    std::string module;
    uintptr_t offset = 0;
    std::string text = moduleOffset(pCode, &module, &offset);
    if (!module.empty()) {
        std::string name = symbolize(module, offset);
        if (!name.empty()) {
            text += " (" + name + ")";
        }
    }
    // Cached even when no name was found, so a failed lookup is not repeated for each report.
    mSymbols[pCode] = text;
    return text;
}

// "thread 'pnp' (IRQL 0) at 1.000 ms from module+0x1234 (...)".
std::string Pool::site(const std::string& where, const void* pCaller) const {
    return where + " from " + describeCode(pCaller);
}

Pool::Pool(Kernel& kernel) : mKernel(kernel) {}

Pool::~Pool() {
    // The run is over: give every byte back to the C library (and to ASan).
    for (const Freed& freed : mQuarantine) {
        // Without the check, so tearing the pool down adds no records to the verifier.
        release(freed, false);
    }
    for (const auto& [base, block] : mBlocks) {
        // A live block's guards are still poisoned, so the whole range is opened before it goes
        // back to the heap.
        TXQ7_UNPOISON(rawOf(base), rawBytes(block.bytes));
        std::free(rawOf(base));
    }
    for (const auto& [rawSize, raw] : mSpares) {
        TXQ7_UNPOISON(raw, rawSize);
        std::free(raw);
    }
}

// Called with mMutex held. Only an exact match of the raw size is reused, since the trailing
// guard's position follows from the size. The block returns unpoisoned but still holds its old
// bytes.
uint8_t* Pool::takeSpare(size_t rawSize) {
    for (auto it = mSpares.begin(); it != mSpares.end(); ++it) {
        if (it->first == rawSize) {
            uint8_t* raw = it->second;
            mSpares.erase(it);
            TXQ7_UNPOISON(raw, rawSize);
            return raw;
        }
    }
    return nullptr;
}

std::string Pool::whereNow() const { return mKernel.scheduler().whereAmI(); }

// Called with mMutex held. Several settings can be armed at once, and one that matches is enough
// to fail the request. System allocations neither fail nor advance a countdown.
bool Pool::shouldFail(size_t bytes, BlockKind kind, AllocationOrigin origin) {
    if (origin == AllocationOrigin::System) {
        return false;
    }
    bool fail = false;
    const size_t index = size_t(kind);
    // Armed with 3, the counter goes to 2, then 1, and the third allocation brings it to 0 and
    // fails. Zero then means off, so the fault fires once.
    if (mKindCountdown[index] != 0) {
        fail = --mKindCountdown[index] == 0;
    }
    if (mKindFailSize[index] != 0 && bytes == mKindFailSize[index]) {
        fail = true;
    }
    if (mFailCountdown != 0 && (kind == BlockKind::Pool || mFailCountdownAllKinds)) {
        // The decrement comes first in the expression so that it happens even when another setting
        // has already failed this request.
        fail = --mFailCountdown == 0 || fail;
    }
    // A separate flag, rather than size 0, marks this setting as off, so requests for 0 bytes can
    // be made to fail too. Unlike a countdown, a size keeps failing until it is cleared.
    if (mFailSizeSet && bytes == mFailSize && (kind == BlockKind::Pool || mFailSizeAllKinds)) {
        fail = true;
    }
    return fail;
}

void* Pool::allocate(size_t bytes, uint32_t tag, BlockKind kind, const void* pCaller, AllocationOrigin origin) {
    // Fetched before mMutex is taken, so the scheduler is not called with the pool locked.
    std::string where = whereNow();
    bool streamingMisuse = false;
    void* pResult = nullptr;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Copied under the lock and reported after it is released. The misuse is only recorded:
        // the allocation goes ahead, and a request failed by injection is reported as well.
        streamingMisuse = mStreaming;
        if (shouldFail(bytes, kind, origin)) {
            ++mCounters.failedAllocations;
            ++mCounters.failedByKind[size_t(kind)];
        } else {
            uint8_t* raw = takeSpare(rawBytes(bytes));
            if (raw == nullptr) {
                raw = static_cast<uint8_t*>(std::malloc(rawBytes(bytes)));
            }
            // A real shortage of host memory ends the process; a null result therefore means an
            // injected failure.
            if (raw == nullptr) {
                std::fprintf(stderr, "sim: out of memory for a %zu-byte pool block\n", bytes);
                std::abort();
            }
            // The patterns must be written before the guards are poisoned, as AddressSanitizer
            // would report the memset itself afterwards. A reused spare needs them too, because
            // its contents still hold the freed pattern.
            std::memset(raw, kGuardByte, kGuardBytes);
            std::memset(raw + kGuardBytes, kFreshByte, bytes);
            std::memset(raw + kGuardBytes + bytes, kGuardByte, kGuardBytes);
            TXQ7_POISON(raw, kGuardBytes);
            TXQ7_POISON(raw + kGuardBytes + bytes, kGuardBytes);
            uintptr_t base = reinterpret_cast<uintptr_t>(raw + kGuardBytes);
            mBlocks[base] = Block{bytes, tag, kind, ++mSerial, pCaller, where};
            ++mCounters.allocations;
            ++mCounters.blocksInUse;
            mCounters.bytesInUse += bytes;
            pResult = raw + kGuardBytes;
        }
    }
    if (streamingMisuse) {
        mKernel.verifier().record("pool.streaming-allocation",
                                  std::string("a ") + std::to_string(bytes) + "-byte " + blockKindName(kind) +
                                      " was allocated on the streaming path by " + site(where, pCaller));
    }
    return pResult;
}

// Opens both guards just long enough to compare them, then closes them again, because the block
// may stay live after the check.
bool Pool::guardsIntact(uintptr_t base, size_t bytes) const {
    uint8_t* raw = rawOf(base);
    TXQ7_UNPOISON(raw, kGuardBytes);
    TXQ7_UNPOISON(raw + kGuardBytes + bytes, kGuardBytes);
    bool intact = firstBroken(raw, kGuardBytes, kGuardByte) == nullptr &&
                  firstBroken(raw + kGuardBytes + bytes, kGuardBytes, kGuardByte) == nullptr;
    TXQ7_POISON(raw, kGuardBytes);
    TXQ7_POISON(raw + kGuardBytes + bytes, kGuardBytes);
    return intact;
}

// Returns true only if this call released the block. A null pointer is not a live block and is
// recorded as an unknown free.
bool Pool::free(void* p, uint32_t tag, BlockKind kind, const void* pCaller) {
    uintptr_t base = reinterpret_cast<uintptr_t>(p);
    Block block;
    // Yields a copy, as the mutex is released again before the checks below run.
    if (!lookUpForFree(base, pCaller, &block)) {
        return false;
    }
    // Built on demand, because describing a caller may start addr2line and most frees have nothing
    // to report.
    auto what = [&] {
        return std::string("the ") + std::to_string(block.bytes) + "-byte " + blockKindName(block.kind) + " " +
               hexAddress(p) + " allocated by " + site(block.where, block.pCaller);
    };
    if (block.kind != kind) {
        // Refused, as the platform would stop here: the block stays its owner's.
        mKernel.verifier().record("pool.wrong-free", what() + " was freed as a " + blockKindName(kind));
        return false;
    }
    // Tag 0 skips the comparison. A wrong tag, like a broken guard below, is recorded but does not
    // stop the free.
    if (tag != 0 && tag != block.tag) {
        mKernel.verifier().record("pool.tag-mismatch", what() + " was freed with another tag");
    }
    if (!guardsIntact(base, block.bytes)) {
        mKernel.verifier().record("pool.overrun", what() + " was written outside its bounds");
    }
    // Before the bytes change: a set timer or queued DPC inside is a misuse.
    mKernel.scheduler().onMemoryFreed(p, block.bytes);
    if (block.kind == BlockKind::Pool) {
        mKernel.io().onMemoryFreed(p, block.bytes);
    }
    std::string freedWhere = whereNow();
    std::lock_guard<std::mutex> lock(mMutex);
    // The mutex was released after the lookup, so two processors can both get this far with one
    // block. The erase decides between them: whoever removes the entry goes on, the other records
    // a double free and leaves the bytes alone.
    if (mBlocks.erase(base) == 0) {
        // Another processor freed it meanwhile.
        mKernel.verifier().record("pool.double-free", what() + " was freed twice at once, by " +
                                                          site(freedWhere, pCaller));
        return false;
    }
    ++mCounters.frees;
    --mCounters.blocksInUse;
    mCounters.bytesInUse -= block.bytes;
    // Filled before the range is poisoned, and checked against the same byte when the block leaves
    // the quarantine.
    std::memset(p, kFreedByte, block.bytes);
    TXQ7_POISON(rawOf(base), rawBytes(block.bytes));
    quarantine(Freed{base, std::move(block), std::move(freedWhere), pCaller});
    return true;
}

// Copies the live block at `base`, or records why there is none to free.
bool Pool::lookUpForFree(uintptr_t base, const void* pCaller, Block* pBlock) {
    std::string earlierFree;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mBlocks.find(base);
        if (it != mBlocks.end()) {
            *pBlock = it->second;
            return true;
        }
        // An earlier free can be named only while the block is in quarantine; after that, a second
        // free counts as unknown.
        for (const Freed& freed : mQuarantine) {
            if (freed.base == base) {
                earlierFree = site(freed.freedWhere, freed.pFreeCaller);
            }
        }
    }
    std::string freedBy = site(whereNow(), pCaller);
    void* p = reinterpret_cast<void*>(base);
    // A site's text contains at least " from ", so an empty string means that no quarantined block
    // matched.
    if (!earlierFree.empty()) {
        mKernel.verifier().record("pool.double-free", hexAddress(p) + " freed again by " + freedBy +
                                                          "; it was already freed by " + earlierFree);
    } else {
        mKernel.verifier().record("pool.unknown-free",
                                  hexAddress(p) + " freed by " + freedBy + " is not a live pool block");
    }
    return false;
}

// Called with mMutex held.
void Pool::quarantine(Freed freed) {
    // Counts the caller's bytes, without the guards.
    mQuarantineBytes += freed.block.bytes;
    mQuarantine.push_back(std::move(freed));
    // The oldest blocks leave first, until both limits hold. A block larger than the byte limit
    // pushes out everything before it and then itself, so it is checked and released at once.
    while (mQuarantine.size() > kQuarantineBlocksMax || mQuarantineBytes > kQuarantineBytesMax) {
        Freed oldest = std::move(mQuarantine.front());
        mQuarantine.pop_front();
        mQuarantineBytes -= oldest.block.bytes;
        release(oldest, true);
    }
}

void Pool::recordIfWrittenAfterFree(const Freed& freed) {
    uint8_t* base = reinterpret_cast<uint8_t*>(freed.base);
    // Opens only the contents and poisons them again afterwards. A write that stores the freed
    // pattern itself changes nothing and goes unnoticed.
    TXQ7_UNPOISON(base, freed.block.bytes);
    bool written = firstBroken(base, freed.block.bytes, kFreedByte) != nullptr;
    TXQ7_POISON(base, freed.block.bytes);
    if (written) {
        mKernel.verifier().record("pool.use-after-free",
                                  std::string("the ") + blockKindName(freed.block.kind) + " " + hexAddress(base) +
                                      " allocated by " + site(freed.block.where, freed.block.pCaller) +
                                      " and freed by " + site(freed.freedWhere, freed.pFreeCaller) +
                                      " was written after it was freed");
    }
}

// Gives a quarantined block back to the C library; with `check`, records a
// write into it after it was freed.
void Pool::release(const Freed& freed, bool check) {
    if (check) {
        // Has to run first, while the bytes still belong to the pool.
        recordIfWrittenAfterFree(freed);
    }
    uint8_t* raw = rawOf(freed.base);
    TXQ7_UNPOISON(raw, rawBytes(freed.block.bytes));
    std::free(raw);
}

bool Pool::isLive(const void* p, BlockKind kind) const {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mBlocks.find(reinterpret_cast<uintptr_t>(p));
    // Matches just the start address of a block; a pointer into its middle counts as not live.
    return it != mBlocks.end() && it->second.kind == kind;
}

std::string Pool::describe(const void* p) const {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mBlocks.find(reinterpret_cast<uintptr_t>(p));
    if (it == mBlocks.end()) {
        return "an unknown block";
    }
    return "allocated by " + site(it->second.where, it->second.pCaller);
}

// n = 1 fails the next allocation that counts, n = 0 disarms the countdown. Without allKinds, only
// pool blocks count.
void Pool::failNthAllocation(uint64_t n, bool allKinds) {
    std::lock_guard<std::mutex> lock(mMutex);
    mFailCountdown = n;
    mFailCountdownAllKinds = allKinds;
}

void Pool::failAllocationsOfSize(size_t bytes, bool allKinds) {
    std::lock_guard<std::mutex> lock(mMutex);
    mFailSize = bytes;
    mFailSizeSet = true;
    mFailSizeAllKinds = allKinds;
}

// Runs apart from the general countdown; one allocation can advance both.
void Pool::failNthOfKind(BlockKind kind, uint64_t n) {
    std::lock_guard<std::mutex> lock(mMutex);
    mKindCountdown[size_t(kind)] = n;
}

// Size 0 turns this setting off, so it cannot target requests for 0 bytes.
void Pool::failSizeOfKind(BlockKind kind, size_t bytes) {
    std::lock_guard<std::mutex> lock(mMutex);
    mKindFailSize[size_t(kind)] = bytes;
}

// Also disarms countdowns that have not fired. The streaming flag is not a fault setting and keeps
// its value.
void Pool::clearFaults() {
    std::lock_guard<std::mutex> lock(mMutex);
    mFailCountdown = 0;
    mFailSizeSet = false;
    mKindCountdown.fill(0);
    mKindFailSize.fill(0);
}

void Pool::setStreaming(bool streaming) {
    std::lock_guard<std::mutex> lock(mMutex);
    mStreaming = streaming;
}

bool Pool::streaming() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mStreaming;
}

PoolCounters Pool::counters() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCounters;
}

// A tag with no live block of this kind is absent from the result rather than present with 0.
std::map<uint32_t, size_t> Pool::liveBlocksByTag(BlockKind kind) const {
    std::lock_guard<std::mutex> lock(mMutex);
    std::map<uint32_t, size_t> blocks;
    for (const auto& [base, block] : mBlocks) {
        if (block.kind == kind) {
            ++blocks[block.tag];
        }
    }
    return blocks;
}

void Pool::checkLeaks() {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const Freed& freed : mQuarantine) {
        // Quarantined blocks are inspected where they are and stay in quarantine.
        recordIfWrittenAfterFree(freed);
    }
    for (const auto& [base, block] : mBlocks) {
        std::string what = std::string("the ") + std::to_string(block.bytes) + "-byte " +
                           blockKindName(block.kind) + " " + hexAddress(reinterpret_cast<void*>(base)) +
                           " allocated by " + site(block.where, block.pCaller);
        if (!guardsIntact(base, block.bytes)) {
            mKernel.verifier().record("pool.overrun", what + " was written outside its bounds");
        }
        // IRPs and I/O objects have their guards checked above but are not reported as leaks here;
        // Kernel::checkLeaks also asks the I/O manager.
        bool leakCheckedHere = block.kind == BlockKind::Pool || block.kind == BlockKind::UnicodeString ||
                               block.kind == BlockKind::WorkItem;
        if (leakCheckedHere && !mKernel.verifier().isLeakAllowed(reinterpret_cast<void*>(base))) {
            mKernel.verifier().record(block.kind == BlockKind::Pool       ? "pool.leak"
                                      : block.kind == BlockKind::WorkItem ? "io.workitem-leak"
                                                                          : "rtl.string-leak",
                                      what + " was never freed");
        }
    }
}

void Pool::emptyQuarantine() {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const Freed& freed : mQuarantine) {
        // Large blocks are kept for reuse while there is room; the rest go back to the heap. Both
        // ways check for writes after the free.
        if (freed.block.bytes >= kSpareBytesMin && mSpares.size() < kSparesMax) {
            recordIfWrittenAfterFree(freed); // leaves the block poisoned, as its guards are
            mSpares.emplace_back(rawBytes(freed.block.bytes), rawOf(freed.base));
        } else {
            release(freed, true);
        }
    }
    // Every entry's memory now belongs to the heap or to mSpares, so an entry left here would be
    // freed a second time by the destructor.
    mQuarantine.clear();
    mQuarantineBytes = 0;
}

} // namespace sim
