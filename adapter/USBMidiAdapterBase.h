// USBMidiAdapterBase: the per-device object, one for each started USB MIDI
// device, shared by everything else through a counted reference. It holds
// what the device is (descriptors, PDO, bulk pipes, cable counts), the
// sixteen stream arrays through which streams meet the device (a capture
// and a render array per port index 0 to 7), the six transfer slots, the
// counts of outstanding I/O and the subdevice reference names.
//
// A plain class: no base, no virtual operations. It lives in non-paged pool
// that is not zeroed, so every field that is read is first set by initBase,
// init or the port installation.
//
// The operations live in one file per concern:
//   USBMidiAdapterBase.cpp       initBase
//   USBMidiAdapterDiscovery.cpp  init, the descriptor reads, selectConfiguration,
//                                registerDeviceInterface, isDevice, the port tests
//   USBMidiAdapterLifetime.cpp   addRef, release, term, stop, allocSpareIrp,
//                                the I/O counts
//   USBMidiAdapterRegistry.cpp   the stream registry and input activation
//   USBMidiAdapterInput.cpp      the input half of the transfer engine
//   USBMidiAdapterOutput.cpp     the output half and on_MIDI_SEND_MSG
//   USBMidiAdapterRecovery.cpp   the reset of a stalled bulk pipe
//   InputSplit.cpp               the split of a received buffer by cable
//   OutputGather.cpp             the pump's gathering from the render queues
//
// Concurrency: mRefCount, mInPending, mOutBusy and mActiveStreams change
// only by interlocked operations, and every decision on them is taken on the
// value the operation returned. Stop clears the pipe handles first, which is
// what keeps completions on other processors from submitting anything new;
// the engine tests the handle again after claiming a slot, right before it
// submits, so stop's cancel reaches every transfer that does go out.
//
// Locks and gates, beyond those of the stream arrays:
//   - mInputLock (spin lock) is held for the split and fan-out of one
//     received buffer, and by unregisterStream around its removeStream: once
//     unregistration has returned, no delivery to that stream is running.
//     Order: mInputLock before an array's lock, never the reverse. Under it
//     the engine only copies into capture queues and lets streams notify
//     their port (a DPC); it never calls a lower driver, waits or allocates.
//   - mInGate (interlocked combining gate) serialises the input service:
//     the caller raising it from 0 delivers completed reads in the order
//     they were submitted and submits new ones; others leave their work to
//     it. Deliveries therefore reach the streams one at a time and in order
//     even when reads complete on several processors at once. Every caller
//     runs it at DISPATCH_LEVEL (a caller at PASSIVE_LEVEL raises first), so
//     the work others leave never waits for a preempted thread.
//   - mOutBusy is the output side's gate, as the transfer engine describes;
//     mOutKickPending makes sure no kick is lost while the pump finishes.
//   - mRoutinesRunning counts completion routines (and the registry's start
//     of input) from their first to their last access of the adapter, and
//     the engine's retry timer and output DPC from when they are set or
//     queued to the end of their routine; stop waits for it after its
//     drains, so teardown never frees the adapter under a routine that has
//     already dropped its count. Once the last reference is gone it also
//     carries the flags that let the last routine out free an adapter kept
//     for a transfer that ignored its cancel.
//   - Each pipe's PipeRecovery: mHalted keeps the engine from submitting
//     on a pipe that stalled, and mQueued (raised from 0 by whoever queues
//     the reset, closed by stop) makes the work item queued at most once;
//     the queued routine holds an adapter reference.
#pragma once

#include "platform/Kernel.h"
#include "platform/Usb.h"

#include "adapter/DeviceQuirks.h"
#include "midi/DmusStreamArray.h"
#include "midi/Limits.h"
#include "usb/UsbTransfer.h"

class DMusStream;
struct PtMidiMsgData;

// The reset of one bulk pipe after a stall (USBMidiAdapterRecovery.cpp). A
// halted endpoint fails every transfer until the pipe is reset, which takes
// a request at PASSIVE_LEVEL: a work item runs it and then resumes the
// direction's transfers.
struct PipeRecovery {
    PIO_WORKITEM mpWorkItem;   // allocated at start for the functional device object; null without one
    volatile LONG mHalted;     // a transfer stalled: nothing goes to the pipe until it is reset
    volatile LONG mQueued;     // 0 idle, 1 the work item is queued or resets the pipe, 2 closed by stop
    volatile LONG mResets;     // resets since the last good transfer
    volatile LONG mGaveUp;     // stalled past its resets (or could not be reset): the direction stopped
    KEVENT mIdle;              // set when mQueued leaves 1
};

// Wide characters of one subdevice reference name buffer.
constexpr ULONG kSubdeviceNameChars = 64;

class USBMidiAdapterBase {
public:
    // ---- set-up (USBMidiAdapterBase.cpp, USBMidiAdapterDiscovery.cpp)

    // Reference count 1, a reference on the PDO (when there is one), pipes
    // zeroed, link name empty, counts 0, idle events, the six slots set up
    // for the PDO.
    void initBase(PDEVICE_OBJECT pPDO);

    // initBase, the stream arrays, then what the device tells: device and
    // configuration descriptors, cable counts, the configuration with its two
    // pipes, and the private device interface. Reports nothing: what it
    // learned is in the members. PASSIVE_LEVEL.
    void init(PDEVICE_OBJECT pPDO);

    // Selects the configuration: the first descriptor of each consecutively
    // numbered interface (at most kConfigInterfacesMax), and keeps the bulk
    // pipes of the MIDI streaming interfaces.
    void selectConfiguration();

    // Registers (does not enable) the GUID_UsbMidiInterface interface on the
    // PDO; STATUS_NO_SUCH_DEVICE without one.
    NTSTATUS registerDeviceInterface();

    // TRUE when idVendor and idProduct of the device descriptor are these.
    BOOLEAN isDevice(USHORT idVendor, USHORT idProduct);

    // TRUE when the device matches an entry of the table.
    BOOLEAN isDeviceInTable(const UsbDeviceId* pTable, ULONG entries);

    // TRUE when the port index has a cable in that direction and its pipe is
    // open.
    BOOLEAN hasCapturePort(ULONG port);
    BOOLEAN hasRenderPort(ULONG port);

    // ---- lifetime (USBMidiAdapterLifetime.cpp)

    ULONG addRef();
    void release();
    void term();
    void stop();
    bool allocSpareIrp();
    // Allocates the work items that reset a stalled pipe, for the device
    // object the port class made. FALSE (and a log line) when one could
    // not be allocated: a stall then gives its direction up.
    BOOLEAN allocRecovery(PDEVICE_OBJECT pDeviceObject);
    void addInPending();
    void dropInPending();
    void addOutBusy();
    // TRUE when this decrement brought the count to 0 (and set mOutIdle).
    BOOLEAN dropOutBusy();

    // ---- the stream registry (USBMidiAdapterRegistry.cpp)

    // Puts the stream into its port's array of its direction, counts it and
    // kicks the output pump; the first registration starts input.
    void registerStream(DMusStream* pStream);
    // Takes the stream out of its array; when it returns, no delivery to the
    // stream is running, so it may be freed.
    void unregisterStream(DMusStream* pStream);
    void setStreamActive(BOOLEAN on);

    // ---- the transfer engine (USBMidiAdapterInput.cpp, USBMidiAdapterOutput.cpp)

    // With NULL: asks for one read on a free IN slot. With a completed slot
    // (marked done by its routine): has it delivered in order. Either way it
    // runs the input service unless another caller is running it.
    void serviceInput(UsbTransfer* pCompleted);
    static NTSTATUS NTAPI onBulkInComplete(PDEVICE_OBJECT pDeviceObject, PIRP pIrp, PVOID pContext);
    // Runs the output pump unless the output side is busy.
    void kickOutput();
    // Holding one unit of mOutBusy: submits at most one bulk OUT transfer and
    // gives the unit back. TRUE when a kick is pending for another round.
    BOOLEAN pumpOutput();
    // Wins the output gate and pumps while kicks are pending.
    void runOutput();
    static NTSTATUS NTAPI onBulkOutComplete(PDEVICE_OBJECT pDeviceObject, PIRP pIrp, PVOID pContext);
    // Queue a render stream's packet in its port's output queue; FALSE when
    // refused for now. on_MIDI_SEND_MSG kicks the output for every packet it
    // queues; queueRenderPacket, the render streams' sink, never: the stream
    // kicks once after each pass of its pump.
    static bool on_MIDI_SEND_MSG(PtMidiMsgData* pPtMidiMsgData);
    static bool queueRenderPacket(PtMidiMsgData* pPtMidiMsgData);

    // ---- data (in this order)

    USB_DEVICE_DESCRIPTOR mDeviceDescriptor;
    PDEVICE_OBJECT mpPDO;
    USBD_PIPE_INFORMATION mInPipe;
    USBD_PIPE_INFORMATION mOutPipe;
    DmusStreamArray mCaptureArrays[kPortsMax];
    DmusStreamArray mRenderArrays[kPortsMax];
    ULONG mNumInCables;
    ULONG mNumOutCables;
    UsbTransfer mInTransfers[kInSlots];
    UsbTransfer mOutTransfers[kOutSlots];
    UNICODE_STRING mLinkName;
    volatile LONG mInPending;
    volatile LONG mOutBusy;
    KEVENT mInIdle;
    KEVENT mOutIdle;
    PIRP mpSpareIrp;
    volatile LONG mActiveStreams;
    volatile LONG mRefCount;
    UCHAR mTerminated;
    USB_CONFIGURATION_DESCRIPTOR mConfigDescriptor;
    UCHAR mConfigData[kConfigDataBytesMax];
    WCHAR mSubdeviceNames[kPortsMax][kSubdeviceNameChars];
    ULONG mCurrentPort;
    LONG mCableOffset;

    // The engine's serialisation and teardown safety (see the notes above).
    KSPIN_LOCK mInputLock;
    volatile LONG mInGate;
    volatile LONG mInArmRequests;     // reads asked for by the registry, armed only on a free slot
    volatile LONG mInReadsOwed;       // replacements owed to completed reads, armed once a slot frees
    volatile LONG mInReadsAtBus;      // reads submitted whose completion has not begun
    ULONG mInSubmitSeq;               // number of the next read submitted; the gate's runner only
    ULONG mInDeliverSeq;              // number of the next read to deliver; the gate's runner only
    ULONG mInSlotSeq[kInSlots];       // number of the read each IN slot carries
    volatile LONG mInSlotDone[kInSlots]; // set by the slot's completion, cleared once delivered
    UCHAR mInSlotOutcome[kInSlots];   // a ReadOutcome: what the runner does with the completed read
    volatile LONG mOutKickPending;
    volatile LONG mRoutinesRunning;
    BOOLEAN mInDrained;               // stop's last input drain reached 0
    BOOLEAN mOutDrained;              // stop's last output drain reached 0
    ULONG mSlotsLeftAtBus;            // slots term could not free: their IRPs never came back
    BOOLEAN mConfigRequestUnbuilt;    // init could not allocate the configuration request: no pipe opened
    BOOLEAN mDescriptorsUnread;       // init could not send a descriptor read for want of memory: cables unknown

    // The engine's deferred work: failed reads replaced after a back-off,
    // and the output loop's rest when its bound ends it (see the notes in
    // USBMidiAdapterInput.cpp and USBMidiAdapterOutput.cpp).
    KTIMER mInRetryTimer;
    KDPC mInRetryDpc;
    volatile LONG mInRetrySet;        // the retry timer is set and its DPC has not begun
    volatile LONG mInReadsToRetry;    // failed reads waiting for the retry timer
    ULONG mInRetryDelayMs;            // the next back-off; the gate's runner only
    KDPC mOutDpc;

    // Stall recovery (USBMidiAdapterRecovery.cpp).
    PipeRecovery mInRecovery;
    PipeRecovery mOutRecovery;
    ULONG mOutWriteBytes;             // the bytes of the OUT transfer in flight
    UsbTransfer* mpOutStalledSlot;    // the stalled write, held for its reset
    ULONG mOutStalledBytes;           // what of it the device did not take, at its buffer's start

private:
    // Discovery steps (USBMidiAdapterDiscovery.cpp).
    ULONG readConfigData();
    void noteUnsentRead(NTSTATUS status);
    bool usableInterfaceDescriptor(const USB_INTERFACE_DESCRIPTOR* pInterface, ULONG cbHeld);
    ULONG listInterfaces(USBD_INTERFACE_LIST_ENTRY* pList);
    void keepMidiPipes(const USBD_INTERFACE_LIST_ENTRY* pList, ULONG entries);

    // Lifetime helpers (USBMidiAdapterLifetime.cpp).
    typedef void (USBMidiAdapterBase::*CompletionStep)(UsbTransfer* pSlot, PIRP pIrp);
    // The frame of both completion routines: checks the slot and its owner
    // and counts the routine in mRoutinesRunning around the step.
    static NTSTATUS runCompletion(UsbTransfer* pSlot, PIRP pIrp, CompletionStep step);
    BOOLEAN drain(volatile LONG* pCount, PKEVENT pIdle);
    BOOLEAN waitForRoutines();
    // The end of a routine (or of the final release) on the adapter: the
    // last one out once the last reference is gone frees it; deferred when
    // that is a routine, after the release.
    void leaveAdapter(BOOLEAN deferred);
    void freeSlot(UsbTransfer* pSlot, BOOLEAN drained);

    // The engine's steps (USBMidiAdapterInput.cpp, USBMidiAdapterOutput.cpp).
    void initEngine();
    // Cancels the engine's timer and DPCs; stop calls it once no transfer can start.
    void stopEngine();
    void runInputGate();
    void retryFailedRead();
    static VOID onInRetryDpc(PKDPC pDpc, PVOID pContext, PVOID pArgument1, PVOID pArgument2);
    static VOID onOutDpc(PKDPC pDpc, PVOID pContext, PVOID pArgument1, PVOID pArgument2);
    ULONG inSlotIndex(const UsbTransfer* pSlot) const;
    BOOLEAN armOwedRead();
    BOOLEAN armRequestedRead();
    UsbTransfer* claimInSlot();
    void submitRead(UsbTransfer* pSlot);
    BOOLEAN deliverNextRead();
    void deliverRead(UsbTransfer* pSlot);
    void completeRead(UsbTransfer* pSlot, PIRP pIrp);
    UsbTransfer* claimOutSlot();
    void submitWrite(UsbTransfer* pSlot, ULONG total);
    void completeWrite(UsbTransfer* pSlot, PIRP pIrp);
    static PVOID readPipeHandle(USBD_PIPE_INFORMATION* pPipe);

    // Stall recovery steps (USBMidiAdapterRecovery.cpp).
    void initRecovery();
    // Stop's part: waits for a reset under way, closes both recoveries and
    // frees the work items. PASSIVE_LEVEL.
    void stopRecovery();
    // A read stalled: marks the IN pipe halted, so that no read is armed on
    // it, and cancels the other reads at the bus, which a bus may keep
    // there on a halted endpoint; the reset waits until all are back.
    void haltInPipe(UsbTransfer* pStalled);
    // The input runner, once no read is at the bus: resets a halted IN
    // pipe, or gives input up past the bound.
    void startInReset();
    // A write that stalled: TRUE when the recovery took the slot and the
    // transfer's unit of mOutBusy (the bytes the device did not take go
    // again after the reset); FALSE when the caller carries on as after a
    // failed write.
    BOOLEAN holdStalledWrite(UsbTransfer* pSlot);
    BOOLEAN queueRecovery(PipeRecovery* pRecovery, PIO_WORKITEM_ROUTINE pRoutine);
    // Marks the direction given up and logs it once, with the status of the
    // request that failed (STATUS_SUCCESS when none did).
    void giveUpPipe(PipeRecovery* pRecovery, const char* pDirection, const char* pWhy, NTSTATUS status);
    // Resets the pipe at PASSIVE_LEVEL; TRUE when it may carry transfers again.
    BOOLEAN resetHaltedPipe(PipeRecovery* pRecovery, USBD_PIPE_INFORMATION* pPipe, const char* pDirection);
    static void endRecovery(PipeRecovery* pRecovery);
    static VOID NTAPI onInRecovery(PDEVICE_OBJECT pDeviceObject, PVOID pContext);
    static VOID NTAPI onOutRecovery(PDEVICE_OBJECT pDeviceObject, PVOID pContext);
    void recoverIn();
    void recoverOut();
    DmusStreamArray* arrayOf(const DMusStream* pStream);
};
