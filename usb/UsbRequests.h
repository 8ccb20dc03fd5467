// Synchronous requests to the USB device, for device start and teardown at
// PASSIVE_LEVEL: one URB sent to the device's PDO and awaited for at most two
// seconds before it is cancelled, and the two descriptor reads built on it.
// Nothing here is used on the streaming path.
#pragma once

#include "platform/Kernel.h"
#include "platform/Usb.h"

class USB {
public:
    // Sends the URB to the device object in an IRP of its own and waits for
    // it: at most two waits of 1000 ms, then a cancel and a wait without
    // limit for the completion. Returns the request's final status (the
    // status of IofCallDriver when the request did not pend), or
    // STATUS_INVALID_PARAMETER, STATUS_INVALID_LEVEL above PASSIVE_LEVEL, or
    // STATUS_INSUFFICIENT_RESOURCES when no IRP could be had. The IRP is the
    // caller's own, so it stays valid until the request is over, whatever the
    // order of time-out and completion.
    static NTSTATUS sendAndWait(PURB pUrb, PDEVICE_OBJECT pDevice);

    // Reads the 18-byte device descriptor into pBuffer; TRUE when the request
    // succeeded. The buffer is not cleared here. With pStatus, the request's
    // status goes there too, so that set-up can tell a device that did not
    // answer from a request never sent for want of memory.
    static BOOLEAN getDeviceDescriptor(PDEVICE_OBJECT pDevice, PVOID pBuffer, NTSTATUS* pStatus = NULL);

    // Clears length bytes of pBuffer and reads up to length bytes of the
    // configuration descriptor set into it. Returns the bytes received
    // (never more than length), or 0 when the request failed; pStatus as
    // above.
    static ULONG getConfigDescriptor(PDEVICE_OBJECT pDevice, PVOID pBuffer, ULONG length, NTSTATUS* pStatus = NULL);

    // Resets a halted bulk pipe and clears the endpoint's stall
    // (URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL). No transfer may be
    // pending on the pipe. Returns the request's status, as sendAndWait.
    static NTSTATUS resetPipe(PDEVICE_OBJECT pDevice, USBD_PIPE_HANDLE pipeHandle);
};
