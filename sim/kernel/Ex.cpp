// The platform's pool functions, on the run's simulated pool.
#include "platform/Kernel.h"

#include "sim/kernel/Kernel.h"
#include "sim/kernel/Pool.h"
#include "sim/kernel/Scheduler.h"

#include <string>

namespace {

// Paged pool may be touched only below DISPATCH_LEVEL, and no pool at all
// above it, as on the platform.
void checkPoolIrql(sim::Kernel& kernel, POOL_TYPE type, const char* operation) {
    uint8_t irql = kernel.scheduler().currentIrql();
    if (irql > DISPATCH_LEVEL || (type == PagedPool && irql >= DISPATCH_LEVEL)) {
        kernel.verifier().record("pool.irql", std::string(operation) + " at IRQL " + std::to_string(irql) +
                                                  " by " + kernel.scheduler().whereAmI());
    }
}

// The driver keeps every block in non-paged pool, whatever the IRQL of the
// moment: its blocks are reached from DPCs and completion routines later.
// Any other pool type is recorded, even where the platform would allow it.
void checkNonPaged(sim::Kernel& kernel, POOL_TYPE type) {
    if (type != NonPagedPool && type != NonPagedPoolNx) {
        kernel.verifier().record("pool.paged", "pool type " + std::to_string(int(type)) +
                                                   ", not a non-paged one, allocated by " +
                                                   kernel.scheduler().whereAmI());
    }
}

PVOID allocate(POOL_TYPE type, SIZE_T bytes, ULONG tag, const void* pCaller) {
    sim::Kernel& kernel = sim::Kernel::current();
    checkNonPaged(kernel, type);
    checkPoolIrql(kernel, type, type == PagedPool ? "paged pool allocated" : "pool allocated");
    return kernel.pool().allocate(bytes, tag, sim::BlockKind::Pool, pCaller);
}

void release(PVOID p, ULONG tag, const void* pCaller) {
    sim::Kernel& kernel = sim::Kernel::current();
    checkPoolIrql(kernel, NonPagedPool, "pool freed");
    kernel.pool().free(p, tag, sim::BlockKind::Pool, pCaller);
}

} // namespace

extern "C" PVOID NTAPI ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
    return allocate(PoolType, NumberOfBytes, sim::Pool::kUntaggedTag, __builtin_return_address(0));
}

extern "C" PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    return allocate(PoolType, NumberOfBytes, Tag, __builtin_return_address(0));
}

extern "C" VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag) { release(P, Tag, __builtin_return_address(0)); }

extern "C" VOID NTAPI ExFreePool(PVOID P) { release(P, 0, __builtin_return_address(0)); }
