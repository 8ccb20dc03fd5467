#include "usb/KernelWait.h"

NTSTATUS KeWaitForEvent(PVOID pObject, LONG timeoutMs, ULONG callSiteId) {
    const KIRQL irql = KeGetCurrentIrql();
    if (irql > PASSIVE_LEVEL && (timeoutMs != 0 || irql > DISPATCH_LEVEL)) {
        DbgPrint("KeWaitForEvent - invalid IRQ Level %d / timeout %d /ID %d", irql, timeoutMs, callSiteId);
        return STATUS_SUCCESS;
    }
    LARGE_INTEGER timeout;
    PLARGE_INTEGER pTimeout = nullptr;
    if (timeoutMs >= 0) {
        // Relative, in 100 ns units, computed in 64 bits.
        timeout.QuadPart = -10000LL * static_cast<LONGLONG>(timeoutMs);
        pTimeout = &timeout;
    }
    return KeWaitForSingleObject(pObject, Suspended, KernelMode, FALSE, pTimeout);
}

NTSTATUS sleepMs(LONG milliseconds) {
    // Nothing ever signals this event: the wait always runs to its limit.
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    KeClearEvent(&never);
    return KeWaitForEvent(&never, milliseconds, kWaitIdSleep);
}
