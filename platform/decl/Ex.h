// Executive services: the pool. Blocks are not zeroed, as on the platform;
// callers set every byte they read.
#pragma once

#include "platform/decl/Types.h"

typedef enum _POOL_TYPE {
    NonPagedPool = 0,
    NonPagedPoolExecute = 0,
    PagedPool = 1,
    NonPagedPoolNx = 512,
} POOL_TYPE;

// The pool every driver allocation comes from, as in the Windows build
// (platform/wdk/Kernel.h decides it there): non-paged memory that holds no
// code. The simulated pool records any paged allocation.
constexpr POOL_TYPE kDriverPoolType = NonPagedPoolNx;

extern "C" {

PVOID NTAPI ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);
PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag);
VOID NTAPI ExFreePool(PVOID P);

} // extern "C"
