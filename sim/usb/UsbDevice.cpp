// The request machinery of a virtual USB device: dispatch, pending, cancel,
// completion on the simulated clock and unplugging. What each request does
// to its URB is in UsbDeviceAnswers.cpp.
//
// Locking: mMutex guards the device's state. It is never held across a
// completion (IofCompleteRequest runs completion routines, which submit
// again) nor across anything that lets the scheduler switch threads; the
// scheduler's scheduleAction and cancelAction are not scheduling points.
#include "sim/usb/UsbDevice.h"

#include "sim/kernel/IoManager.h"
#include "sim/kernel/Kernel.h"
#include "sim/kernel/Scheduler.h"
#include "sim/usb/UsbDeviceState.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

namespace sim {

namespace {

// The PDO's extension holds its UsbDevice.
VOID NTAPI cancelThunk(PDEVICE_OBJECT pDevice, PIRP pIrp) {
    (*static_cast<UsbDevice**>(pDevice->DeviceExtension))->onCancel(pIrp);
}

// The length a request asks to move (0 for a configuration request).
uint32_t requestedBytes(PURB pUrb, UsbRequestKind kind) {
    // The length fields read here lie beyond the URB header, so a caller must first know that the
    // URB is long enough for its kind; refuse asks only once it has checked that.
    switch (kind) {
    case UsbRequestKind::BulkIn:
    case UsbRequestKind::BulkOut:
        return pUrb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    case UsbRequestKind::DeviceDescriptor:
    case UsbRequestKind::ConfigDescriptor:
    case UsbRequestKind::OtherDescriptor:
        return pUrb->UrbControlDescriptorRequest.TransferBufferLength;
    default:
        return 0;
    }
}

bool urbMovesIn(UsbRequestKind kind) {
    return kind == UsbRequestKind::BulkIn || kind == UsbRequestKind::DeviceDescriptor ||
           kind == UsbRequestKind::ConfigDescriptor || kind == UsbRequestKind::OtherDescriptor;
}

// Copies the bytes, so the result no longer depends on the driver's buffer. A null buffer gives an
// empty vector whatever length the URB states.
std::vector<uint8_t> bulkOutBytes(const struct _URB_BULK_OR_INTERRUPT_TRANSFER& urb) {
    const auto* pBytes = static_cast<const uint8_t*>(urb.TransferBuffer);
    return pBytes == nullptr ? std::vector<uint8_t>{} : std::vector<uint8_t>(pBytes, pBytes + urb.TransferBufferLength);
}

// The setup packet a control request becomes on the wire; zeros for bulk
// and for a URB too short to hold its request.
std::array<uint8_t, 8> setupPacket(PURB pUrb, UsbRequestKind kind) {
    // Lays the fields out in wire order, with each 16-bit one low byte first. A device descriptor
    // request (type 1, index 0, language 0) for 18 bytes becomes 80 06 00 01 00 00 12 00: the
    // value 0x0100 is sent as 00 01 and the length 0x0012 as 12 00.
    auto packet = [](uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
        return std::array<uint8_t, 8>{requestType,          request,           uint8_t(value), uint8_t(value >> 8),
                                      uint8_t(index),       uint8_t(index >> 8), uint8_t(length),
                                      uint8_t(length >> 8)};
    };
    switch (kind) {
    case UsbRequestKind::DeviceDescriptor:
    case UsbRequestKind::ConfigDescriptor:
    case UsbRequestKind::OtherDescriptor: {
        if (pUrb->UrbHeader.Length < sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST)) {
            return {};
        }
        const struct _URB_CONTROL_DESCRIPTOR_REQUEST& urb = pUrb->UrbControlDescriptorRequest;
        // The length field on the wire has 16 bits while the URB's has 32. Without the clamp a
        // request for 0x10000 bytes would be shown as one for 0; with it, it shows 0xFFFF.
        return packet(0x80, 0x06, uint16_t(urb.DescriptorType << 8 | urb.Index), urb.LanguageId,
                      uint16_t(std::min<ULONG>(urb.TransferBufferLength, 0xFFFF)));
    }
    case UsbRequestKind::SelectConfiguration: {
        // The descriptor pointer lies before Interface in the structure, so a URB that reaches
        // that offset holds the pointer, even if it names no interface at all.
        if (pUrb->UrbHeader.Length < offsetof(struct _URB_SELECT_CONFIGURATION, Interface)) {
            return {};
        }
        // No descriptor: back to the unconfigured state, configuration 0.
        const PUSB_CONFIGURATION_DESCRIPTOR pConfig = pUrb->UrbSelectConfiguration.ConfigurationDescriptor;
        return packet(0x00, 0x09, pConfig != nullptr ? pConfig->bConfigurationValue : 0, 0, 0);
    }
    default:
        return {};
    }
}

} // namespace

// Whether the device still exists, and which real threads are running one
// of its actions. Guarded by its own mutex, never held across an action or a
// scheduling point.
struct UsbDevice::ActionGate {
    std::mutex mutex;
    // Goes from true to false once, in closeActionGate, and is never set back. It is read and
    // written only under the gate's mutex, together with runners.
    bool open = true;
    // One entry for each action between its entry check and its end. An action joins only while
    // the gate is open, so after closing the list can only shrink.
    std::vector<std::thread::id> runners;
    // The last runner's signal once the gate is closed: a condition variable
    // for a waiter on real time, an event for a simulated thread on virtual
    // time (which must block through the scheduler to let the runners go on).
    std::condition_variable idle;
    KEVENT idleEvent;
};

UsbDevice::UsbDevice(Kernel& kernel, UsbDescriptorSet descriptors, std::unique_ptr<UsbDeviceModel> pModel,
                     UsbDeviceOptions options)
    : mKernel(kernel), mDescriptors(std::move(descriptors)), mpModel(std::move(pModel)), mOptions(options),
      mFaults(kernel.options().seed ^ 0x05B0B05u), mpActionGate(std::make_shared<ActionGate>()) {
    // A notification event stays signalled once set, so a last runner that signals before the
    // destructor has begun to wait is not missed.
    KeInitializeEvent(&mpActionGate->idleEvent, NotificationEvent, FALSE);
    // The dispatch function captures this and the extension holds the same raw pointer for
    // cancelThunk, so the device object must not outlive the UsbDevice; the destructor deletes it.
    mpPdo = mKernel.io().createSimDevice(
        u"\\Driver\\txq7usbbus", [this](PDEVICE_OBJECT, PIRP pIrp) { return dispatch(pIrp); }, sizeof(UsbDevice*));
    NT_ASSERT(mpPdo != nullptr);
    *static_cast<UsbDevice**>(mpPdo->DeviceExtension) = this;
}

UsbDevice::~UsbDevice() {
    // Comes before mMutex is taken: a running action such as onDue needs that mutex to finish, so
    // waiting for it with the mutex held would deadlock.
    closeActionGate();
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    for (uint64_t id : mActions) {
        mKernel.scheduler().cancelAction(id);
    }
    for (auto& [id, pRequest] : mRequests) {
        if (pRequest->actionId != 0) {
            mKernel.scheduler().cancelAction(pRequest->actionId);
        }
        // Takes the routine off the IRP, so a later IoCancelIrp does not call cancelThunk, which
        // would reach this device through the extension after it is gone.
        IoSetCancelRoutine(pRequest->pIrp, nullptr);
    }
    mKernel.io().deleteSimDevice(mpPdo);
}

// Wraps fn in the gate's entry and exit bookkeeping and returns the scheduler's id, which
// cancelAction takes.
uint64_t UsbDevice::scheduleAction(uint64_t at100ns, unsigned processor, std::function<void()> fn) {
    // The action captures this copy rather than reaching the gate through the device, because it
    // must be able to look at the gate when the device is already freed.
    std::shared_ptr<ActionGate> pGate = mpActionGate;
    return mKernel.scheduler().scheduleAction(at100ns, processor, [pGate, fn = std::move(fn)] {
        {
            std::lock_guard<std::mutex> lock(pGate->mutex);
            if (!pGate->open) {
                return; // taken by a processor after the device was destroyed
            }
            // Joins the list under the same lock that covered the check of open. Either the
            // closing thread sees this runner and waits for it, or the action sees the closed
            // gate; no action slips between the two.
            pGate->runners.push_back(std::this_thread::get_id());
        }
        // Runs with the gate's mutex released, as fn may complete IRPs and reach scheduling
        // points. It may also destroy the device, so what follows uses only pGate and never the
        // device's members.
        fn();
        bool last = false;
        {
            std::lock_guard<std::mutex> lock(pGate->mutex);
            auto it = std::find(pGate->runners.begin(), pGate->runners.end(), std::this_thread::get_id());
            NT_ASSERT(it != pGate->runners.end());
            pGate->runners.erase(it);
            // Decided under the lock but signalled after it. While the gate is open this is false,
            // so ordinary actions signal nothing.
            last = !pGate->open && pGate->runners.empty();
        }
        // Both signals are given, since the runner does not look at which clock the waiter uses.
        // The shared pointer keeps the event and the condition variable alive until this is done.
        if (last) {
            pGate->idle.notify_all();
            KeSetEvent(&pGate->idleEvent, IO_NO_INCREMENT, FALSE);
        }
    });
}

// Closes the gate and waits until no action of this device runs, except one
// on the calling thread (a device destroyed from its own action).
void UsbDevice::closeActionGate() {
    ActionGate& gate = *mpActionGate;
    std::unique_lock<std::mutex> lock(gate.mutex);
    gate.open = false;
    // The caller must hold the gate's mutex when this is evaluated, as it walks runners. Entries
    // of the calling thread do not count, since it cannot wait for its own action to end.
    auto othersRunning = [&gate] {
        const auto self = std::this_thread::get_id();
        return std::any_of(gate.runners.begin(), gate.runners.end(), [self](std::thread::id id) { return id != self; });
    };
    if (!othersRunning()) {
        return;
    }
    if (mKernel.options().clock == Clock::Real) {
        gate.idle.wait(lock, [&] { return !othersRunning(); });
        return;
    }
    // A finishing runner needs this mutex to leave the list, and the wait below is a scheduling
    // point, so the lock has to go first. A signal given between the unlock and the wait stays in
    // the event.
    lock.unlock();
    // Virtual time: a running action is parked at a scheduling point and
    // goes on only when this thread blocks through the scheduler. Outside a
    // simulated thread no run is going on, and what is parked then (a run
    // that ended stuck) never goes on.
    if (mKernel.scheduler().currentThread() == 0) {
        return;
    }
    KeWaitForSingleObject(&gate.idleEvent, Executive, KernelMode, FALSE, nullptr);
}

uint64_t UsbDevice::now() const {
    return mKernel.scheduler().now100ns();
}

// The modulo keeps the options valid on small runs: the default outProcessor 1 becomes processor 0
// when the run has a single processor, and stays 1 when it has two.
unsigned UsbDevice::processorFor(bool in) const {
    return (in ? mOptions.inProcessor : mOptions.outProcessor) % mKernel.scheduler().processorCount();
}

// ---------------------------------------------------------------------------
// Dispatch

NTSTATUS UsbDevice::dispatch(PIRP pIrp) {
    PIO_STACK_LOCATION pStack = IoGetCurrentIrpStackLocation(pIrp);
    switch (pStack->MajorFunction) {
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        // Both conditions are needed before the argument is treated as a URB: another control code
        // may carry something else there, and dispatchUrb reads the URB's header without checking
        // for null.
        if (pStack->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB &&
            pStack->Parameters.Others.Argument1 != nullptr) {
            return dispatchUrb(pIrp, static_cast<PURB>(pStack->Parameters.Others.Argument1));
        }
        return IoManager::completeIrp(pIrp, STATUS_INVALID_DEVICE_REQUEST);
    case IRP_MJ_PNP:
        return dispatchPnp(pIrp);
    case IRP_MJ_POWER:
        return IoManager::completeIrp(pIrp, STATUS_SUCCESS);
    default:
        return IoManager::completeIrp(pIrp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS UsbDevice::dispatchPnp(PIRP pIrp) {
    switch (IoGetCurrentIrpStackLocation(pIrp)->MinorFunction) {
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_REMOVE_DEVICE:
        // Unplugging comes before the removal request completes, so whoever sent it finds the
        // device already gone when it gets the IRP back.
        unplug();
        return IoManager::completeIrp(pIrp, STATUS_SUCCESS);
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        return IoManager::completeIrp(pIrp, STATUS_SUCCESS);
    default: {
        // A bus driver leaves the status of a request it does not handle.
        const NTSTATUS status = pIrp->IoStatus.Status;
        IoCompleteRequest(pIrp, IO_NO_INCREMENT);
        return status;
    }
    }
}

NTSTATUS UsbDevice::dispatchUrb(PIRP pIrp, PURB pUrb) {
    switch (pUrb->UrbHeader.Function) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
        // A URB too short to hold the descriptor type is not read beyond its header. Type 0 makes
        // it an OtherDescriptor request, which submitControl then refuses because of its length.
        const UCHAR type = pUrb->UrbHeader.Length >= sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST)
                               ? pUrb->UrbControlDescriptorRequest.DescriptorType
                               : 0;
        const UsbRequestKind kind = type == USB_DEVICE_DESCRIPTOR_TYPE          ? UsbRequestKind::DeviceDescriptor
                                    : type == USB_CONFIGURATION_DESCRIPTOR_TYPE ? UsbRequestKind::ConfigDescriptor
                                                                                : UsbRequestKind::OtherDescriptor;
        return submitControl(pIrp, pUrb, kind);
    }
    case URB_FUNCTION_SELECT_CONFIGURATION:
        return submitControl(pIrp, pUrb, UsbRequestKind::SelectConfiguration);
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        return submitBulk(pIrp, pUrb);
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
        return submitResetPipe(pIrp, pUrb);
    default:
        return refuse(pIrp, pUrb, UsbRequestKind::Other, 0, STATUS_NOT_SUPPORTED, USBD_STATUS_INVALID_URB_FUNCTION);
    }
}

// Answers a request without ever making it pending: no cancel routine is set and no pipe queue is
// touched. It writes the URB, records the answer with equal submit and completion times, then
// completes the IRP with the status it returns.
NTSTATUS UsbDevice::refuse(PIRP pIrp, PURB pUrb, UsbRequestKind kind, uint8_t endpoint, NTSTATUS status,
                           USBD_STATUS usbdStatus) {
    // Only a URB as long as its kind's structure is written beyond its header.
    const bool bulk = kind == UsbRequestKind::BulkIn || kind == UsbRequestKind::BulkOut;
    const bool descriptor = kind == UsbRequestKind::DeviceDescriptor || kind == UsbRequestKind::ConfigDescriptor ||
                            kind == UsbRequestKind::OtherDescriptor;
    const size_t full = bulk ? sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER)
                             : sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
    // Only bulk and descriptor kinds can be whole. For a configuration, reset or unknown request
    // it is false, so the requested length is recorded as 0 and only the URB's header is written.
    const bool whole = (bulk || descriptor) && pUrb->UrbHeader.Length >= full;
    // Must be read before the length is set to 0 below, as the same URB field carries the length
    // asked for on the way in and the bytes moved on the way out.
    const uint32_t requested = whole ? requestedBytes(pUrb, kind) : 0;
    pUrb->UrbHeader.Status = usbdStatus;
    if (whole && bulk) {
        pUrb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
    } else if (whole) {
        pUrb->UrbControlDescriptorRequest.TransferBufferLength = 0;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        UrbRecord record;
        record.id = ++mNextRequestId;
        record.submitted100ns = record.time100ns = now();
        record.kind = kind;
        record.endpoint = endpoint;
        record.requested = requested;
        record.setup = (bulk || descriptor) && !whole ? std::array<uint8_t, 8>{} : setupPacket(pUrb, kind);
        record.in = urbMovesIn(kind);
        record.status = status;
        record.usbdStatus = usbdStatus;
        // The local variable hides the method of the same name, hence the explicit this.
        this->record(std::move(record));
    }
    return IoManager::completeIrp(pIrp, status);
}

// The checks common to every request, then pending or an inline answer.
NTSTATUS UsbDevice::admit(PIRP pIrp, PURB pUrb, UsbRequestKind kind, uint8_t endpoint, Pipe* pPipe) {
    // Called once for each request that gets this far. Requests refused earlier by the submit
    // methods, for a short URB or a bad pipe handle, do not reach the fault plan.
    UsbFaultEffects effects = mFaults.next(kind, endpoint);
    // The unplug comes before the check for a gone device, so the request that triggers it already
    // fails with the statuses for late arrivals.
    if (effects.unplug) {
        unplug();
    }
    if (const auto goneLater = goneStatusesNow()) {
        return refuse(pIrp, pUrb, kind, endpoint, goneLater->first, goneLater->second);
    }
    // A failure marked pend passes on: it stays in the request's effects, and for a pipe's request
    // startHead looks at it when its turn comes.
    if (effects.fail && !effects.fail->pend) {
        return refuse(pIrp, pUrb, kind, endpoint, effects.fail->status, effects.fail->usbdStatus);
    }
    // IoCancelIrp has already run for this IRP and found no routine of this device, so no cancel
    // call would come later to end it if it were made pending.
    if (pIrp->Cancel) {
        return refuse(pIrp, pUrb, kind, endpoint, STATUS_CANCELLED, USBD_STATUS_CANCELED);
    }
    auto pRequest = std::make_unique<Request>();
    pRequest->pIrp = pIrp;
    pRequest->pUrb = pUrb;
    pRequest->kind = kind;
    pRequest->endpoint = endpoint;
    pRequest->pPipe = pPipe;
    pRequest->effects = effects;
    pRequest->requested = requestedBytes(pUrb, kind);
    pRequest->setup = setupPacket(pUrb, kind);
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        // Refused and admitted requests draw from the same counter under mMutex, so an id is
        // unique across both. The first one is 1.
        pRequest->id = ++mNextRequestId;
    }
    // The inline path skips the pipe's queue, so such a request can overtake transfers already
    // waiting there. The IRP is never marked pending, which is why its final status may be
    // returned.
    if (effects.completeInline) {
        std::vector<std::unique_ptr<Request>> done;
        {
            std::lock_guard<std::recursive_mutex> lock(mMutex);
            pRequest->submitted100ns = now();
            answer(*pRequest);
            done.push_back(std::move(pRequest));
            // Answering may abort other requests, which gather in mAborted while the mutex is
            // held. They are taken along here and completed after this request, once the mutex is
            // released.
            std::move(mAborted.begin(), mAborted.end(), std::back_inserter(done));
            mAborted.clear();
        }
        // Fetched before the vector is handed over, as completeOutside frees the requests. The
        // front entry is this request because it was pushed before the aborted ones.
        const NTSTATUS status = done.front()->status;
        completeOutside(std::move(done));
        return status;
    }
    return pend(std::move(pRequest));
}

NTSTATUS UsbDevice::submitControl(PIRP pIrp, PURB pUrb, UsbRequestKind kind) {
    const bool descriptor = kind != UsbRequestKind::SelectConfiguration;
    const size_t minimum = descriptor ? sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST)
                                      : offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    // The length test comes first, so the buffer fields are read only from a URB that has them. A
    // null buffer is accepted when the length is 0, as nothing is then to be copied.
    if (pUrb->UrbHeader.Length < minimum ||
        (descriptor && pUrb->UrbControlDescriptorRequest.TransferBuffer == nullptr &&
         pUrb->UrbControlDescriptorRequest.TransferBufferLength != 0)) {
        return refuse(pIrp, pUrb, kind, 0, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    }
    return admit(pIrp, pUrb, kind, 0, nullptr);
}

NTSTATUS UsbDevice::submitBulk(PIRP pIrp, PURB pUrb) {
    const struct _URB_BULK_OR_INTERRUPT_TRANSFER& bulk = pUrb->UrbBulkOrInterruptTransfer;
    const bool flagIn = USBD_TRANSFER_DIRECTION_FLAG(bulk.TransferFlags) == USBD_TRANSFER_DIRECTION_IN;
    const UsbRequestKind kind = flagIn ? UsbRequestKind::BulkIn : UsbRequestKind::BulkOut;
    if (pUrb->UrbHeader.Length < sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER)) {
        return refuse(pIrp, pUrb, kind, 0, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    }
    // Checked before the pipe handle, so a transfer to a vanished device reports the gone statuses
    // and not an invalid handle.
    if (const auto goneLater = goneStatusesNow()) {
        return refuse(pIrp, pUrb, kind, 0, goneLater->first, goneLater->second);
    }
    Pipe* pPipe = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        // The pointer is used after the lock is released. That works because pipes stay in mPipes
        // even when their configuration is replaced.
        pPipe = livePipe(bulk.PipeHandle);
    }
    if (pPipe == nullptr) {
        return refuse(pIrp, pUrb, kind, 0, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE);
    }
    const uint8_t endpoint = pPipe->info.EndpointAddress;
    // Bit 7 of the address gives the direction: 0x81 is an IN endpoint and 0x02 an OUT one. The
    // URB's flag must agree with it, or the transfer is refused below.
    const bool pipeIn = USB_ENDPOINT_DIRECTION_IN(endpoint) != 0;
    const bool bulkOrInterrupt =
        pPipe->info.PipeType == UsbdPipeTypeBulk || pPipe->info.PipeType == UsbdPipeTypeInterrupt;
    if (pipeIn != flagIn || !bulkOrInterrupt || (bulk.TransferBuffer == nullptr && bulk.TransferBufferLength != 0)) {
        return refuse(pIrp, pUrb, kind, endpoint, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    }
    return admit(pIrp, pUrb, kind, endpoint, pPipe);
}

NTSTATUS UsbDevice::submitResetPipe(PIRP pIrp, PURB pUrb) {
    const KIRQL irql = mKernel.scheduler().currentIrql();
    // Only recorded: the request goes on as if the IRQL were right, so the run shows what follows.
    if (irql != PASSIVE_LEVEL) {
        mKernel.verifier().record("usb.reset-pipe-irql", "a reset-pipe request at IRQL " + std::to_string(irql) +
                                                             " by " + mKernel.scheduler().whereAmI());
    }
    if (pUrb->UrbHeader.Length < sizeof(struct _URB_PIPE_REQUEST)) {
        return refuse(pIrp, pUrb, UsbRequestKind::ResetPipe, 0, STATUS_INVALID_PARAMETER,
                      USBD_STATUS_INVALID_PARAMETER);
    }
    if (const auto goneLater = goneStatusesNow()) {
        return refuse(pIrp, pUrb, UsbRequestKind::ResetPipe, 0, goneLater->first, goneLater->second);
    }
    Pipe* pPipe = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        pPipe = livePipe(pUrb->UrbPipeRequest.PipeHandle);
        // The queue is read under mMutex. Requests that a fault plan keeps at the bus are never
        // put into it by pend, so they do not count as busy here.
        if (pPipe != nullptr && !pPipe->queue.empty()) {
            mKernel.verifier().record("usb.reset-pipe-busy",
                                      "a reset-pipe request for endpoint " + std::to_string(pPipe->info.EndpointAddress) +
                                          " while " + std::to_string(pPipe->queue.size()) +
                                          " transfers are pending on it, by " + mKernel.scheduler().whereAmI());
        }
    }
    if (pPipe == nullptr) {
        return refuse(pIrp, pUrb, UsbRequestKind::ResetPipe, 0, STATUS_INVALID_PARAMETER,
                      USBD_STATUS_INVALID_PIPE_HANDLE);
    }
    // A control request on the default pipe; the record names the endpoint
    // it clears.
    return admit(pIrp, pUrb, UsbRequestKind::ResetPipe, pPipe->info.EndpointAddress, nullptr);
}

// ---------------------------------------------------------------------------
// Pending, completion and cancel

NTSTATUS UsbDevice::pend(std::unique_ptr<Request> pRequest) {
    // Kept apart because pRequest is moved away below. The reference request stays valid through
    // the moves, since they move the pointer and not the Request.
    PIRP pIrp = pRequest->pIrp;
    std::vector<std::unique_ptr<Request>> done;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        Request& request = *pRequest;
        request.submitted100ns = now();
        request.pended = true;
        // The listener hears of the request while mMutex is held and before it can complete, so it
        // learns of the submission before the answer. It must therefore not wait for another
        // thread that needs this mutex.
        if (mpUrbListener != nullptr) {
            UrbRecord submitted;
            submitted.id = request.id;
            submitted.submitted100ns = submitted.time100ns = request.submitted100ns;
            submitted.kind = request.kind;
            submitted.endpoint = request.endpoint;
            submitted.in = urbMovesIn(request.kind);
            submitted.requested = request.requested;
            submitted.setup = request.setup;
            if (request.kind == UsbRequestKind::BulkOut) {
                const struct _URB_BULK_OR_INTERRUPT_TRANSFER& bulk = request.pUrb->UrbBulkOrInterruptTransfer;
                submitted.bytes = bulkOutBytes(bulk);
            }
            submitted.pended = true;
            submitted.status = STATUS_PENDING;
            mpUrbListener->submitted(submitted);
        }
        request.pUrb->UrbHeader.Status = USBD_STATUS_PENDING;
        // Has to come before any completion is possible, and commits this method to returning
        // STATUS_PENDING, even when the request turns out to be cancelled just below.
        IoMarkIrpPending(pIrp);
        // From here on a cancel may call onCancel at any time, but that blocks on mMutex until the
        // request is in mRequests, where it can be found.
        IoSetCancelRoutine(pIrp, cancelThunk);
        // A non-null return means the routine was taken back before IoCancelIrp got it, so the
        // request is ended here. On null the cancel routine is about to run, and the request must
        // enter mRequests for onCancel to finish it.
        if (pIrp->Cancel && IoSetCancelRoutine(pIrp, nullptr) != nullptr) {
            // Cancelled between the first check and the cancel routine.
            finish(request, STATUS_CANCELLED, USBD_STATUS_CANCELED, {});
            done.push_back(std::move(pRequest));
        } else {
            const uint64_t id = request.id;
            Pipe* pPipe = request.pPipe;
            // A late cancel counts as held too: such a request does not complete by itself, and
            // its delay starts only when the cancel arrives.
            request.held = request.effects.neverComplete || request.effects.ignoreCancel ||
                           request.effects.lateCancel100ns.has_value();
            mRequests.emplace(id, std::move(pRequest));
            if (mRequests[id]->held) {
                // Kept at the bus: no completion is scheduled.
            } else if (pPipe == nullptr) {
                Request& control = *mRequests[id];
                scheduleCompletion(control, now() + mOptions.controlLatency100ns + control.effects.delay100ns,
                                   processorFor(false));
            } else {
                pPipe->queue.push_back(id);
                // Only the head of a queue is in service. A request that joins behind another is
                // started by onDue or onCancel once those before it have left.
                if (pPipe->queue.size() == 1) {
                    startHead(*pPipe);
                }
            }
        }
    }
    completeOutside(std::move(done));
    return STATUS_PENDING;
}

void UsbDevice::scheduleCompletion(Request& request, uint64_t at100ns, unsigned processor) {
    // The action carries the id and not a pointer, so one that fires after its request has been
    // completed and freed simply finds nothing in onDue.
    const uint64_t id = request.id;
    request.actionId = scheduleAction(at100ns, processor, [this, id] { onDue(id); });
}

// The head of a pipe's queue goes into service.
void UsbDevice::startHead(Pipe& pipe) {
    // The flag belongs to the previous head. Left set, it would keep serviceIn from ever
    // scheduling the new one.
    pipe.headScheduled = false;
    if (pipe.queue.empty()) {
        return;
    }
    // Relies on each id in a pipe's queue having its entry in mRequests; at throws otherwise.
    // Whoever removes a request must take it out of the queue before calling this.
    Request& head = *mRequests.at(pipe.queue.front());
    const bool in = USB_ENDPOINT_DIRECTION_IN(pipe.info.EndpointAddress) != 0;
    // Handled before the model is involved, so the bytes of a failing or stalled OUT transfer
    // never reach it. The failure still takes a frame plus the planned delay.
    if (head.effects.fail || stalls(head)) {
        pipe.headScheduled = true;
        scheduleCompletion(head, now() + kUsbFrame100ns + head.effects.delay100ns, processorFor(in));
        return;
    }
    if (in) {
        serviceIn(pipe);
        return;
    }
    const struct _URB_BULK_OR_INTERRUPT_TRANSFER& bulk = head.pUrb->UrbBulkOrInterruptTransfer;
    const auto* pBytes = static_cast<const uint8_t*>(bulk.TransferBuffer);
    // The bytes are taken when the transfer goes into service, not when it was submitted. A null
    // buffer comes with length 0 here, as submitBulk refused any other, and gives an empty vector.
    head.outBytes.assign(pBytes, pBytes + bulk.TransferBufferLength);
    // The model is called with mMutex held. The mutex is recursive, so the model can call back
    // into the device from this thread.
    const uint64_t doneAt = mpModel->acceptOut(*this, pipe.info.EndpointAddress, head.outBytes, now());
    pipe.headScheduled = true;
    // A finish time in the past is raised to the present. With doneAt 500, now 800 and a delay of
    // 50, the completion is due at 850.
    scheduleCompletion(head, std::max(doneAt, now()) + head.effects.delay100ns, processorFor(false));
}

// An IN head goes out once the device holds data for it.
void UsbDevice::serviceIn(Pipe& pipe) {
    // A head that already has its completion scheduled must not get a second one when more data
    // arrives.
    if (pipe.headScheduled || pipe.queue.empty()) {
        return;
    }
    const std::deque<uint8_t>& held = mInData[pipe.info.EndpointAddress];
    // The second test matters for an empty whole transfer: it adds no bytes to held, yet has to
    // complete a read with no data.
    if (held.empty() && mInWhole[pipe.info.EndpointAddress].empty()) {
        return;
    }
    Request& head = *mRequests.at(pipe.queue.front());
    // Serves only to work out the transfer time: with 100 bytes held and a read of 64, the time is
    // that for 64.
    const size_t bytes = std::min<size_t>(held.size(), head.pUrb->UrbBulkOrInterruptTransfer.TransferBufferLength);
    pipe.headScheduled = true;
    scheduleCompletion(head, now() + mpModel->inTransferTime100ns(bytes) + head.effects.delay100ns, processorFor(true));
}

void UsbDevice::onDue(uint64_t requestId) {
    std::vector<std::unique_ptr<Request>> done;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        auto it = mRequests.find(requestId);
        if (it == mRequests.end()) {
            return;
        }
        Request& request = *it->second;
        // The action has fired, so its id must no longer be passed to cancelAction. It is cleared
        // even when the request stays for its cancel routine.
        request.actionId = 0;
        Pipe* pPipe = request.pPipe;
        // Set by onCancel, which runs as the cancel routine, so there is nothing left to claim
        // from the IRP and the request just ends as cancelled.
        if (request.cancelled) {
            finish(request, STATUS_CANCELLED, USBD_STATUS_CANCELED, {});
        } else if (!claimFromCancel(request)) {
            return; // its cancel routine is about to run and finishes it
        } else {
            answer(request);
        }
        done.push_back(std::move(it->second));
        mRequests.erase(it);
        // Compared by id because the request may no longer be the head: onCancel takes a cancelled
        // one out of the queue and answering may change the queue. The next transfer goes into
        // service before this IRP is completed.
        if (pPipe != nullptr && !pPipe->queue.empty() && pPipe->queue.front() == requestId) {
            pPipe->queue.pop_front();
            startHead(*pPipe);
        }
        std::move(mAborted.begin(), mAborted.end(), std::back_inserter(done));
        mAborted.clear();
    }
    completeOutside(std::move(done));
}

// With mMutex held: whether the bus may complete the request now. Once
// IoCancelIrp has taken the cancel routine, it still reads the IRP and then
// runs the routine; until the routine has run, the request is left to it.
bool UsbDevice::claimFromCancel(Request& request) {
    // The routine is also gone after onCancel has run and left the request pending because of
    // ignoreCancel; cancelSeen tells that case, in which the bus may complete it, from a cancel
    // still on its way.
    return IoSetCancelRoutine(request.pIrp, nullptr) != nullptr || request.cancelSeen;
}

void UsbDevice::completeOutside(std::vector<std::unique_ptr<Request>> done) {
    // Completes in the order of the vector. A completion routine may submit again from within this
    // loop, so the caller must have released mMutex. The requests are freed only after all their
    // IRPs are completed.
    for (auto& pRequest : done) {
        IoManager::completeIrp(pRequest->pIrp, pRequest->status);
    }
}

void UsbDevice::onCancel(PIRP pIrp) {
    // IoCancelIrp calls the routine with the cancel spin lock held. It is released before mMutex
    // is taken, so the two are never nested here; after this the IRP pointer is only compared.
    IoReleaseCancelSpinLock(pIrp->CancelIrql);
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    auto it = std::find_if(mRequests.begin(), mRequests.end(),
                           [pIrp](const auto& entry) { return entry.second->pIrp == pIrp; });
    if (it == mRequests.end()) {
        return; // already being completed
    }
    Request& request = *it->second;
    // Set before the early return below, as claimFromCancel needs it to let the bus complete a
    // request that ignored its cancel.
    request.cancelSeen = true;
    if (request.effects.ignoreCancel && !request.releaseRequested) {
        return; // stays until releaseHeld or unplug
    }
    // An action already taken by a processor may still reach onDue. It then finds the request
    // marked cancelled or already gone, so the request is not completed twice.
    if (request.actionId != 0) {
        mKernel.scheduler().cancelAction(request.actionId);
        request.actionId = 0;
    }
    Pipe* pPipe = request.pPipe;
    if (pPipe != nullptr) {
        // Must be worked out before the erase. If a waiting request is cancelled, the head stays
        // in service; if the head goes, its successor has to be started.
        const bool wasHead = !pPipe->queue.empty() && pPipe->queue.front() == request.id;
        pPipe->queue.erase(std::remove(pPipe->queue.begin(), pPipe->queue.end(), request.id), pPipe->queue.end());
        // Cut off from the pipe, so onDue later leaves the queue alone, which by then is being
        // worked off without this request.
        request.pPipe = nullptr;
        if (wasHead) {
            startHead(*pPipe);
        }
    }
    request.held = false;
    request.cancelled = true;
    // The IRP is not completed here but from a device action. A cancel at time 1000 with a late
    // cancel of 300 completes at 1300, and without one it is due at 1000.
    scheduleCompletion(request, now() + request.effects.lateCancel100ns.value_or(0),
                       processorFor(request.kind == UsbRequestKind::BulkIn));
}

UsbDevice::Pipe* UsbDevice::livePipe(USBD_PIPE_HANDLE handle) {
    // The handle is only compared, never dereferenced, so a null, stale or arbitrary value just
    // fails to match. As old pipes are kept, a new pipe cannot get the address of a stale handle.
    // The caller holds mMutex.
    for (Pipe* pPipe : mLivePipes) {
        if (pPipe == handle) {
            return pPipe;
        }
    }
    return nullptr;
}

} // namespace sim
