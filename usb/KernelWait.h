// The bounded wait and the millisecond sleep that device start and teardown
// use. Waits with a time limit are allowed only at PASSIVE_LEVEL: above it
// KeWaitForEvent logs and refuses instead of blocking, except for a poll at
// up to DISPATCH_LEVEL.
#pragma once

#include "platform/Kernel.h"

// Call-site numbers that name a wait in the refusal message.
constexpr ULONG kWaitIdSyncRequest = 2;        // the timed waits of USB::sendAndWait
constexpr ULONG kWaitIdSyncRequestCancel = 202; // its wait after cancelling
constexpr ULONG kWaitIdSleep = 16;             // sleepMs
constexpr ULONG kWaitIdAdapterStop = 8;        // the adapter's drain waits

// Waits on a dispatcher object (an event, for instance) for timeoutMs
// milliseconds: negative waits without a limit, 0 polls. Returns
// STATUS_SUCCESS when the object was signalled, STATUS_TIMEOUT when the time
// ran out, and STATUS_SUCCESS without waiting when the IRQL forbids the wait.
NTSTATUS KeWaitForEvent(PVOID pObject, LONG timeoutMs, ULONG callSiteId);

// Sleeps for the given milliseconds (PASSIVE_LEVEL); STATUS_TIMEOUT after a
// normal sleep.
NTSTATUS sleepMs(LONG milliseconds);
