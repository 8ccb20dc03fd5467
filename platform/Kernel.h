// The kernel services the driver uses: types, status codes, IRQL, pool,
// events and waits, timers and DPCs, spin locks, interlocked operations,
// IRPs, device and driver objects, counted strings and debug output.
//
// This is the one seam between the driver and what runs below it. In the
// Windows build (TXQ7_WDK defined) it includes the real kernel headers; in
// every other build it holds our own declarations, which the simulation in
// sim/ implements. Driver code includes this header and never asks which.
#pragma once

#if defined(TXQ7_WDK)
#include "platform/wdk/Kernel.h"
#else
#include "platform/decl/Types.h"
#include "platform/decl/Ke.h"
#include "platform/decl/Ex.h"
#include "platform/decl/Io.h"
#include "platform/decl/Rtl.h"
#endif

// The tag of every block the driver allocates, so that the platform's pool
// tools find our memory: "Txq7", as they show a tag (its bytes in memory
// order). Blocks go back with ExFreePoolWithTag and tag 0, which frees a
// block of any tag. The pool type, kDriverPoolType, is each build's own
// decision (platform/wdk/Kernel.h, platform/decl/Ex.h).
constexpr ULONG kDriverPoolTag = ULONG('T') | ULONG('x') << 8 | ULONG('q') << 16 | ULONG('7') << 24;
