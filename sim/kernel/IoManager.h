// The simulated I/O manager: IRPs, driver and device objects, device stacks,
// object references and device interfaces.
//
// The platform functions (IoAllocateIrp, IofCallDriver, IofCompleteRequest,
// IoCreateDevice, ObfReferenceObject, ...) live in Irp.cpp, IrpFlow.cpp and
// Device.cpp and act on the current kernel's IoManager. The IoManager keeps a record per
// IRP and per object, so it can tell the verifier what was misused and where
// it came from:
//   io.irp-completed-twice       IofCompleteRequest on an IRP that already
//                                went all the way up, or is being completed
//   io.irp-freed-while-owned-below  IoFreeIrp or IoReuseIrp while a lower
//                                driver holds the IRP
//   io.completion-routine-return an IRP the driver allocated itself reached
//                                the I/O manager: its routine did not return
//                                STATUS_MORE_PROCESSING_REQUIRED
//   io.irp-leak, ob.reference-leak  left at the end of a run
//   io.pending-not-marked        a dispatch routine returned STATUS_PENDING
//                                without IoMarkIrpPending on its location
//   io.pending-not-returned      it marked the IRP pending and returned
//                                something else
//   io.stack-overflow            (fatal) IofCallDriver with no location left
//   io.workitem-queued-twice     IoQueueWorkItem on an item already queued
//   io.workitem-freed-while-queued  IoFreeWorkItem before its routine began
//   io.workitem-unknown          a work item call on no live item
//   io.workitem-outlives-device  IoDeleteDevice while a work item allocated
//                                for the device is still allocated (queued,
//                                running or idle)
//   io.workitem-irql             a work item routine returned above PASSIVE_LEVEL
//   io.workitem-leak             (pool) an item never freed
// and a few more (see the record calls). Anything a run leaves behind on
// purpose is declared with Verifier::allowLeak.
//
// Hold points (Scheduler::arm): "IofCallDriver" just before the target's
// dispatch routine runs, "IofCompleteRequest" before a completion starts,
// "io.workitem" on a queued work item's thread before its routine begins.
//
// Simulated drivers (a bus driver's PDO, a test's lower driver) use the
// helpers at the end: a driver object with one dispatch function for every
// major code, and devices created and attached in one call.
#pragma once

#include "platform/Kernel.h"
#include "sim/kernel/Pool.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace sim {

class Kernel;

// A dispatch function that can capture state; the helpers route every major
// function of a simulated driver's devices to it.
using Dispatch = std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)>;

struct DeviceInterface {
    PDEVICE_OBJECT pPhysicalDevice;
    GUID classGuid;
    std::u16string referenceString;
    std::u16string symbolicLink;
    bool enabled;
};

class IoManager {
public:
    explicit IoManager(Kernel& kernel);
    ~IoManager();
    IoManager(const IoManager&) = delete;
    IoManager& operator=(const IoManager&) = delete;

    // Records IRPs, references and string buffers still held (and not
    // declared as left on purpose), with where each was allocated or taken.
    void checkLeaks();

    // --- Helpers for simulated drivers and tests -------------------------

    // A driver object as the platform hands one to DriverEntry: every
    // MajorFunction entry answers STATUS_INVALID_DEVICE_REQUEST, and the
    // driver extension is in place. `name` like u"\\Driver\\txq7".
    PDRIVER_OBJECT createDriverObject(const std::u16string& name);
    // A driver whose every major function calls `dispatch`.
    PDRIVER_OBJECT createSimDriver(const std::u16string& name, Dispatch dispatch);
    // Deletes the driver object; its devices must be deleted first.
    void deleteDriverObject(PDRIVER_OBJECT pDriver);

    // IoCreateDevice plus clearing DO_DEVICE_INITIALIZING, then, when
    // pAttachTo is given, IoAttachDeviceToDeviceStack onto it. Returns null
    // when the pool refuses.
    PDEVICE_OBJECT createDevice(PDRIVER_OBJECT pDriver, ULONG extensionBytes, PDEVICE_OBJECT pAttachTo = nullptr);
    // A simulated driver with one device: every IRP sent to it goes to `dispatch`.
    PDEVICE_OBJECT createSimDevice(const std::u16string& driverName, Dispatch dispatch, ULONG extensionBytes = 0,
                                   PDEVICE_OBJECT pAttachTo = nullptr);
    // Detaches (when attached), deletes the device, and for a device made by
    // createSimDevice also its driver object.
    void deleteSimDevice(PDEVICE_OBJECT pDevice);

    // Completes an IRP with a status and information, as a simulated driver's
    // dispatch routine or a test does.
    static NTSTATUS completeIrp(PIRP pIrp, NTSTATUS status, ULONG_PTR information = 0);

    // What a test may ask.
    std::vector<DeviceInterface> deviceInterfaces() const;
    // Drops what is kept of objects that are gone: the interfaces of deleted
    // devices (kept as the platform keeps their registration) and the notes
    // on freed IRPs (kept for messages while the pool's quarantine keeps
    // their addresses out of use). A machine kept for many short runs, each
    // with a device of its own, calls it between them, with
    // Pool::emptyQuarantine.
    void forgetGone();
    LONG referenceCount(const void* pObject) const;
    size_t liveIrpCount() const;
    uint64_t irpsCompleted() const { return mIrpsCompleted.load(); }

    // --- Platform operations (called by the platform functions) -------

    PIRP allocateIrp(CCHAR stackSize, const void* pCaller, AllocationOrigin origin = AllocationOrigin::Driver);
    void freeIrp(PIRP pIrp, const void* pCaller);
    void initializeIrp(PIRP pIrp, USHORT packetSize, CCHAR stackSize);
    void reuseIrp(PIRP pIrp, NTSTATUS status);
    PIRP buildDeviceIoControlRequest(ULONG ioControlCode, PDEVICE_OBJECT pDevice, PVOID pInput, ULONG inputBytes,
                                     PVOID pOutput, ULONG outputBytes, BOOLEAN internal, PKEVENT pEvent,
                                     PIO_STATUS_BLOCK pIoStatus, const void* pCaller);
    NTSTATUS callDriver(PDEVICE_OBJECT pDevice, PIRP pIrp);
    void completeRequest(PIRP pIrp);
    BOOLEAN cancelIrp(PIRP pIrp);
    void acquireCancelSpinLock(PKIRQL pIrql);
    void releaseCancelSpinLock(KIRQL irql);

    NTSTATUS createDevice(PDRIVER_OBJECT pDriver, ULONG extensionBytes, PUNICODE_STRING pName, DEVICE_TYPE type,
                          ULONG characteristics, PDEVICE_OBJECT* ppDevice, const void* pCaller);
    void deleteDevice(PDEVICE_OBJECT pDevice);
    PDEVICE_OBJECT attachDeviceToDeviceStack(PDEVICE_OBJECT pSource, PDEVICE_OBJECT pTarget);
    void detachDevice(PDEVICE_OBJECT pTarget);
    PDEVICE_OBJECT deviceAttachmentBaseRef(PDEVICE_OBJECT pDevice, const void* pCaller);
    PDEVICE_OBJECT attachedDeviceReference(PDEVICE_OBJECT pDevice, const void* pCaller);
    NTSTATUS registerDeviceInterface(PDEVICE_OBJECT pDevice, const GUID* pClass, PUNICODE_STRING pReference,
                                     PUNICODE_STRING pSymbolicLink, const void* pCaller);
    NTSTATUS setDeviceInterfaceState(PUNICODE_STRING pSymbolicLink, BOOLEAN enable);
    // Work items (WorkItems.cpp): the memory comes from the pool (kind
    // WorkItem, so the pool's fault injection can refuse it), and each
    // queued item's routine runs on a simulated thread of its own at
    // PASSIVE_LEVEL, with a reference on the item's device object.
    PIO_WORKITEM allocateWorkItem(PDEVICE_OBJECT pDevice, const void* pCaller);
    void queueWorkItem(PIO_WORKITEM pItem, PIO_WORKITEM_ROUTINE pRoutine, WORK_QUEUE_TYPE queueType, PVOID pContext,
                       const void* pCaller);
    void freeWorkItem(PIO_WORKITEM pItem, const void* pCaller);
    // Work items allocated and not freed.
    size_t liveWorkItemCount() const;

    LONG_PTR referenceObject(PVOID pObject, const void* pCaller);
    LONG_PTR dereferenceObject(PVOID pObject, const void* pCaller);

    // Called by the pool before a block goes back: forgets IRPs that lived
    // in it (IoInitializeIrp on pool memory) and records one still submitted.
    void onMemoryFreed(const void* pBase, size_t bytes);

private:
    enum class IrpOrigin : uint8_t { Allocated, Built, Initialized };
    enum class IrpState : uint8_t {
        Idle,       // with its owner, never sent or reset
        Submitted,  // a driver below holds it
        Completing, // IofCompleteRequest is walking up it
        Held,       // a completion routine returned STATUS_MORE_PROCESSING_REQUIRED
        Done,       // completed all the way up
    };
    struct IrpRecord {
        IrpOrigin origin;
        IrpState state = IrpState::Idle;
        uint64_t epoch = 0;      // bumped at every submission and completion
        std::string completedAt; // where it last went all the way up
        bool abandoned = false;  // freed while owned below: kept, never reported as a leak
        PVOID pSystemBuffer = nullptr; // buffered IOCTL: the I/O manager's copy
        PVOID pUserOutput = nullptr;
        ULONG outputBytes = 0;
        // Per stack location (bit n for location n) during one trip down
        // and up: what each dispatch routine returned and what the pending
        // bit said at completion, so the two can be held against each other.
        uint64_t use = 0; // bumped whenever the IRP is sent from the top
        uint64_t returnedMask = 0;
        uint64_t returnedPendingMask = 0;
        uint64_t completedMask = 0;
        uint64_t completedPendingMask = 0;
    };
    struct GoneIrp {
        bool completed; // freed by the I/O manager at completion, not by IoFreeIrp
        std::string where;
    };
    struct ObjectRecord {
        enum class Kind : uint8_t { Driver, Device } kind;
        std::string where;             // where it was created
        const void* pCaller = nullptr; // and by which code
        std::vector<std::pair<std::string, const void*>> refs; // where and by which code each reference was taken
        bool deletePending = false;    // IoDeleteDevice ran, references remain
        PDEVICE_OBJECT pAttachedTo = nullptr; // the device below, for attached devices
        Dispatch dispatch;             // simulated drivers only
        bool simDevice = false;        // made by createSimDevice
        uint32_t serial = 0;           // devices: for names and interface links
        std::u16string name;
    };

    struct WorkItemRecord {
        enum class State : uint8_t { Idle, Queued, Running } state = State::Idle;
        PDEVICE_OBJECT pDevice = nullptr;
        uint64_t serial = 0;
        std::string allocatedAt;
        const void* pCaller = nullptr;
    };
    void runWorkItem(PIO_WORKITEM pItem, uint64_t serial, PIO_WORKITEM_ROUTINE pRoutine, PVOID pContext,
                     PDEVICE_OBJECT pDevice);
    // With mMutex held: the item's record, or null after recording
    // io.workitem-unknown against `operation` (`hint` ends the message).
    WorkItemRecord* findWorkItem(PIO_WORKITEM pItem, const char* operation, const char* hint);
    // With mMutex held: records every work item still allocated for a device being deleted.
    void checkWorkItemsOf(PDEVICE_OBJECT pDevice);

    // Records "io.irql" when the caller runs above `highest`.
    void checkIrql(KIRQL highest, const char* operation) const;

    // Irp.cpp, IrpFlow.cpp
    bool takeIrpForCompletion(PIRP pIrp, uint64_t* pEpoch);
    bool runCompletionRoutine(PIRP pIrp, uint64_t epoch, PIO_COMPLETION_ROUTINE pRoutine, PVOID pContext);
    void finishCompletion(PIRP pIrp, uint64_t epoch);
    void endBuiltIrp(PIRP pIrp, const IrpRecord& record);
    void registerIrp(PIRP pIrp, IrpOrigin origin);
    void rememberGone(PIRP pIrp, bool completed);
    std::string describeIrp(PIRP pIrp) const;
    void notePending(PIRP pIrp, const uint64_t* pUse, int location, bool pending);

    // Device.cpp, SimDevices.cpp
    void freeObject(PVOID pObject);
    static NTSTATUS NTAPI simDispatch(PDEVICE_OBJECT pDevice, PIRP pIrp);
    static NTSTATUS NTAPI invalidDeviceRequest(PDEVICE_OBJECT pDevice, PIRP pIrp);
    ObjectRecord* findObject(const void* pObject); // with mMutex held
    // With mMutex held: the record of a device object not yet deleted, or null.
    ObjectRecord* findLiveDevice(const void* pDevice);
    std::u16string makeSymbolicLink(PDEVICE_OBJECT pDevice, const GUID& guid, const std::u16string& reference);

    Kernel& mKernel;
    mutable std::recursive_mutex mMutex;
    std::map<PIRP, IrpRecord> mIrps;
    std::map<PIRP, GoneIrp> mGoneIrps; // recently freed IRPs, for messages
    std::map<const void*, ObjectRecord> mObjects;
    std::vector<DeviceInterface> mInterfaces;
    std::map<PIO_WORKITEM, WorkItemRecord> mWorkItems;
    uint64_t mWorkItemSerial = 0;
    KSPIN_LOCK mCancelSpinLock = 0;
    std::atomic<std::thread::id> mCancelLockOwner{}; // who holds the cancel spin lock, if anyone
    uint32_t mDeviceSerial = 0;
    std::atomic<uint64_t> mIrpsCompleted{0};
};

} // namespace sim
