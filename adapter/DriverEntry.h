// The driver's entry points: DriverEntry hands the driver to the port class
// with AddDevice and takes over IRP_MJ_PNP to learn of STOP and REMOVE;
// AddDevice lets the port class make the functional device object; the port
// class calls StartDevice when the device is started.
//
// The handover between AddDevice and StartDevice: AddDevice admits one
// device at a time (gAddDeviceBusy, raised to exactly 1 by the claimant) and
// names the device whose start is pending in gPendingPdo, with a reference
// on it. The claim is ended by that device only: by its StartDevice, by a
// failed PcAddAdapterDevice, or by its REMOVE when the start never came (a
// start failed below, another driver's AddDevice failed, the device went
// away), so it cannot stick. StartDevice does not depend on the claim: it
// takes its physical device object from its own device stack, so a restart
// after STOP works without an AddDevice, and never takes another device's
// object.
#pragma once

#include "platform/Kernel.h"
#include "platform/PortCls.h"

extern PDEVICE_OBJECT volatile gPendingPdo;
extern volatile LONG gAddDeviceBusy;

// The delay between two tries for the claim, and the time AddDevice waits
// for it in all.
constexpr LONG kAddDeviceStepMs = 20;
constexpr LONG kAddDeviceBudgetMs = 5000;
static_assert(kAddDeviceBudgetMs % kAddDeviceStepMs == 0, "the last try comes at a budget of exactly 0");

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT pDriverObject, PUNICODE_STRING pRegistryPath);
NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT pDriverObject, PDEVICE_OBJECT pPhysicalDeviceObject);
NTSTATUS NTAPI StartDevice(PDEVICE_OBJECT pDeviceObject, PIRP pIrp, PRESOURCELIST pResourceList);
// The driver's IRP_MJ_PNP handler: forwards everything with PcDispatchIrp,
// and on STOP and REMOVE gives back the device extension's adapter
// reference; REMOVE also ends a claim the device still holds.
NTSTATUS NTAPI dispatchPnp(PDEVICE_OBJECT pDeviceObject, PIRP pIrp);

// The body of AddDevice. A wait for the claim that gives up returns a
// failure status: STATUS_IO_TIMEOUT after the budget, STATUS_CANCELLED when
// the delay was alerted or interrupted by an APC, or the delay's own
// failure.
NTSTATUS addDeviceSerialized(PDRIVER_OBJECT pDriverObject, PDEVICE_OBJECT pPhysicalDeviceObject,
                             PCPFNSTARTDEVICE pStartDevice, ULONG maxObjects, ULONG extensionBytes);
// Ends the claim if this device holds it, and returns the object then;
// null (and the count untouched) otherwise.
PDEVICE_OBJECT takePendingPdo(PDEVICE_OBJECT pPhysicalDeviceObject);
