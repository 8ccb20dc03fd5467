// Placeholder for the driver's entry point, so that the Windows image has the
// entry the loader calls. Handing the driver to the port-class driver (and
// with it AddDevice and the device start) comes with the driver frame, which
// replaces this file. Until then loading fails cleanly: nothing is set up,
// so nothing is left behind.
#include "platform/Kernel.h"

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT pDriverObject, PUNICODE_STRING pRegistryPath) {
    UNREFERENCED_PARAMETER(pDriverObject);
    UNREFERENCED_PARAMETER(pRegistryPath);
    return STATUS_NOT_IMPLEMENTED;
}
