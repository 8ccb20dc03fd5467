// A virtual USB device on the simulated bus, built from raw descriptor bytes
// (sim/usb/UsbDescriptorFile.h) and a device model (sim/usb/UsbDeviceModel.h).
// Its PDO answers IRP_MJ_INTERNAL_DEVICE_CONTROL with
// IOCTL_INTERNAL_USB_SUBMIT_URB as the platform's bus driver does:
//
//   GET_DESCRIPTOR_FROM_DEVICE  copies min(asked, held) bytes of the device
//       descriptor or the configuration set and reports what it copied;
//   SELECT_CONFIGURATION  checks the request against the descriptors it
//       points at and against the device's own (bConfigurationValue, every
//       named interface and alternate setting, every pipe's endpoint),
//       accepts a list naming fewer interfaces than the configuration has,
//       opens the pipes, fills each USBD_INTERFACE_INFORMATION (handle,
//       class, subclass, protocol) and every USBD_PIPE_INFORMATION (maximum
//       packet size, address, interval, type, a non-null handle), and makes
//       the handles of earlier configurations stale;
//   BULK_OR_INTERRUPT_TRANSFER  only on a pipe handle of the current
//       configuration (a null or stale handle fails at once, without
//       pending) and in the pipe's direction; on a halted endpoint (one that
//       stalled, UsbFaultAction::Stall) it fails in its turn with
//       USBD_STATUS_STALL_PID and moves nothing;
//   SYNC_RESET_PIPE_AND_CLEAR_STALL  on a pipe handle of the current
//       configuration: sends CLEAR_FEATURE(ENDPOINT_HALT) and clears the
//       halt; what the device holds for an IN endpoint stays.
//
// Every accepted request is marked pending, STATUS_PENDING is returned, and
// it completes later at DISPATCH_LEVEL from a device action on the
// simulated clock, in FIFO order per endpoint; only a fault plan makes one
// complete inline. Every pending request has a cancel routine; a cancelled
// one completes promptly (from a device action) with STATUS_CANCELLED, and
// an IRP that arrives with Cancel already set completes at once with it.
// TransferBufferLength is set to the bytes moved, never above the request.
//
// Lifetime: every device action (a completion, a delivery) runs through the
// device's action gate. The destructor closes the gate, so an action that a
// processor has already taken from the scheduler, but not begun, finds the
// device gone and does nothing, and it waits for the actions that are
// running, so none goes on in a freed device. It may run on a simulated
// thread, on a plain thread, or from within one of its own actions.
//
// Driving it from a test:
//   sim::UsbDevice device(kernel, sim::loadUsbDescriptorFileOrDie(path),
//                         std::make_unique<sim::UsbLoopbackDevice>());
//   device.faults().add({.kind = sim::UsbRequestKind::BulkIn,
//                        .action = sim::UsbFaultAction::Truncate, .bytes = 3});
//   ... the driver talks to device.pdo() ...
//   device.deliverIn({0x09, 0x90, 0x40, 0x7F});   // the device sends a packet
//   for (const sim::UrbRecord& urb : device.urbs()) ...
//   device.unplug();
//
// Verifier checks (records, the run goes on):
//   usb.select-config-beyond-received  a configuration request whose
//       descriptor claims more bytes (wTotalLength) than the device ever
//       returned of its configuration set: the bus would read beyond what
//       the driver holds (it reads only what was returned)
//   usb.reset-pipe-irql  a reset-pipe request above PASSIVE_LEVEL
//   usb.reset-pipe-busy  a reset-pipe request while transfers are pending on
//       the pipe: the driver must have them back (or aborted) first
#pragma once

#include "platform/Kernel.h"
#include "platform/Usb.h"
#include "sim/usb/UrbRecord.h"
#include "sim/usb/UsbDescriptorFile.h"
#include "sim/usb/UsbDeviceModel.h"
#include "sim/usb/UsbFaultPlan.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace sim {

class Kernel;
struct UsbSelectRecord;

struct UsbDeviceOptions {
    // Processors whose device actions complete IN transfers, and OUT and
    // control requests (taken modulo the run's processor count).
    unsigned inProcessor = 0;
    unsigned outProcessor = 1;
    // Time a descriptor or configuration request takes.
    uint64_t controlLatency100ns = kUsbFrame100ns;
};

// What requests get once the device has vanished from the bus: those
// pending at that moment, aborted by the host controller, and those that
// arrive later, which the hub fails without sending them. Host stacks
// differ in the codes; the defaults are the USB 2.0 hub's for both, and a
// test may choose an aborted pending request's STATUS_CANCELLED with
// USBD_STATUS_CANCELED, or a later stack's STATUS_NO_SUCH_DEVICE.
struct UsbGoneStatuses {
    NTSTATUS pending = STATUS_DEVICE_NOT_CONNECTED;
    USBD_STATUS pendingUsbd = USBD_STATUS_DEVICE_GONE;
    NTSTATUS later = STATUS_DEVICE_NOT_CONNECTED;
    USBD_STATUS laterUsbd = USBD_STATUS_DEVICE_GONE;
};

class UsbDevice {
public:
    UsbDevice(Kernel& kernel, UsbDescriptorSet descriptors,
              std::unique_ptr<UsbDeviceModel> pModel = std::make_unique<UsbIdealDevice>(),
              UsbDeviceOptions options = {});
    ~UsbDevice();
    UsbDevice(const UsbDevice&) = delete;
    UsbDevice& operator=(const UsbDevice&) = delete;

    PDEVICE_OBJECT pdo() const { return mpPdo; }
    const UsbDescriptorSet& descriptors() const { return mDescriptors; }
    UsbDeviceModel& model() { return *mpModel; }
    template <class Model> Model& modelAs() { return static_cast<Model&>(*mpModel); }
    UsbFaultPlan& faults() { return mFaults; }

    // Every URB answered so far, in completion order (those a listener
    // took are not kept).
    std::vector<UrbRecord> urbs() const;
    std::vector<UrbRecord> urbs(UsbRequestKind kind) const;
    // URBs answered so far, kept or handed to a listener.
    size_t urbCount() const;
    // From now on each record goes to the listener as it is made instead
    // of being kept; null keeps them again. The listener outlives the device
    // or is reset first.
    void setUrbListener(UrbListener* pListener);

    // The device sends bytes on an IN endpoint (0: its MIDI IN endpoint, the
    // first IN pipe of a MIDI streaming interface of the current
    // configuration, or without one the first IN pipe) at the given
    // time (0: now); they
    // wait on the device until IN transfers take them, never ahead of bytes
    // handed over before them that are already due. Dropped, and counted,
    // when there is no such pipe. A scheduled delivery passes the hold point
    // "usb.deliverIn" on the IN processor before the bytes arrive.
    void deliverIn(std::vector<uint8_t> bytes, uint64_t at100ns = 0, uint8_t endpoint = 0);
    // The same, as one transfer of the device's: a read takes it alone, all
    // of it however long (its bytes are not trimmed to whole event packets),
    // and an empty one completes a read with no data. A read shorter than it
    // gets its start and the next read the rest, as a real bus splits it.
    void deliverInTransfer(std::vector<uint8_t> bytes, uint64_t at100ns = 0, uint8_t endpoint = 0);
    size_t droppedInBytes() const;
    // The IN endpoint of the same interface as an OUT endpoint of the
    // current configuration: where a device answers what arrived there.
    // 0 when that interface has none (deliverIn then takes the MIDI IN one).
    uint8_t inEndpointBeside(uint8_t outEndpoint) const;
    size_t heldInBytes(uint8_t endpoint = 0) const;

    // Pending requests fail, and so does every later one, with the gone
    // statuses (by default STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE).
    void unplug();
    void setGoneStatuses(const UsbGoneStatuses& statuses);
    bool unplugged() const;

    // Completes every request that a fault plan keeps at the bus (never
    // completing, or ignoring its cancel) with the status; returns how many.
    size_t releaseHeld(NTSTATUS status = STATUS_CANCELLED);

    // Requests pending at the bus, and whether a configuration is selected.
    size_t pendingCount() const;
    // Requests of the kind on their way to completing by themselves: pending,
    // and not kept at the bus by a fault plan.
    size_t movingCount(UsbRequestKind kind) const;
    bool configured() const;
    // The open pipes of the current configuration, in interface order.
    std::vector<USBD_PIPE_INFORMATION> pipes() const;

    // Called by the PDO's dispatch and cancel routines.
    NTSTATUS dispatch(PIRP pIrp);
    void onCancel(PIRP pIrp);

private:
    struct Request;
    struct Pipe;
    struct ActionGate;

    NTSTATUS dispatchUrb(PIRP pIrp, PURB pUrb);
    NTSTATUS dispatchPnp(PIRP pIrp);
    NTSTATUS submitControl(PIRP pIrp, PURB pUrb, UsbRequestKind kind);
    NTSTATUS submitBulk(PIRP pIrp, PURB pUrb);
    NTSTATUS submitResetPipe(PIRP pIrp, PURB pUrb);
    NTSTATUS admit(PIRP pIrp, PURB pUrb, UsbRequestKind kind, uint8_t endpoint, Pipe* pPipe);
    NTSTATUS refuse(PIRP pIrp, PURB pUrb, UsbRequestKind kind, uint8_t endpoint, NTSTATUS status,
                    USBD_STATUS usbdStatus);
    NTSTATUS pend(std::unique_ptr<Request> pRequest);
    // The statuses a request arriving now fails with, once the device is gone.
    std::optional<std::pair<NTSTATUS, USBD_STATUS>> goneStatusesNow() const;
    // With mMutex held: the answered request's record is kept or handed on.
    void record(UrbRecord record);

    // With mMutex held (UsbDeviceAnswers.cpp): the result of a request,
    // applied to its URB and recorded.
    void answer(Request& request);
    void answerDescriptor(Request& request);
    void answerSelectConfiguration(Request& request);
    void openPipes(const std::vector<UsbSelectRecord>& records);
    void answerBulkIn(Request& request);
    void answerBulkOut(Request& request);
    void answerResetPipe(Request& request);
    // A bulk request on a halted endpoint, or one that stalls it.
    bool stalls(const Request& request) const;
    void finish(Request& request, NTSTATUS status, USBD_STATUS usbdStatus, std::vector<uint8_t> bytes);

    // With mMutex held.
    void startHead(Pipe& pipe);
    void serviceIn(Pipe& pipe);
    // The bytes join the endpoint's data now (mMutex held).
    Pipe* inPipeFor(uint8_t endpoint) const;
    void receiveIn(const std::vector<uint8_t>& bytes, uint8_t endpoint, bool whole);
    void scheduleIn(std::vector<uint8_t> bytes, uint64_t at100ns, uint8_t endpoint, bool whole);
    void scheduleCompletion(Request& request, uint64_t at100ns, unsigned processor);
    // Every device action is scheduled through here: fn runs only while the
    // device exists, and the destructor waits for it once it has begun.
    uint64_t scheduleAction(uint64_t at100ns, unsigned processor, std::function<void()> fn);
    void closeActionGate();
    void closePipes(std::vector<std::unique_ptr<Request>>& done, NTSTATUS status, USBD_STATUS usbdStatus, bool all);
    Pipe* livePipe(USBD_PIPE_HANDLE handle);
    bool claimFromCancel(Request& request);

    void onDue(uint64_t requestId);
    static void completeOutside(std::vector<std::unique_ptr<Request>> done);
    uint64_t now() const;
    unsigned processorFor(bool in) const;

    Kernel& mKernel;
    UsbDescriptorSet mDescriptors;
    std::unique_ptr<UsbDeviceModel> mpModel;
    UsbDeviceOptions mOptions;
    UsbFaultPlan mFaults;
    PDEVICE_OBJECT mpPdo = nullptr;
    // Shared with every scheduled action, so an action that outlives the
    // device can still find out that it is gone.
    std::shared_ptr<ActionGate> mpActionGate;

    mutable std::recursive_mutex mMutex;
    bool mUnplugged = false;
    UsbGoneStatuses mGone;
    uint8_t mConfigurationValue = 0; // 0: not configured
    size_t mConfigBytesReturnedMax = 0;
    std::vector<std::unique_ptr<Pipe>> mPipes;      // every pipe ever opened: handles stay unique
    std::vector<Pipe*> mLivePipes;                  // those of the current configuration
    std::vector<std::unique_ptr<uint8_t>> mHandles; // interface and configuration handles ever given out
    std::map<uint64_t, std::unique_ptr<Request>> mRequests; // pending, by id
    std::map<uint8_t, std::deque<uint8_t>> mInData; // bytes each IN endpoint holds
    // Where the whole transfers among them lie, as offsets in all the bytes
    // the endpoint ever held, and how many of those the reads took.
    struct WholeTransfer {
        uint64_t start;
        uint64_t end;
    };
    std::map<uint8_t, std::deque<WholeTransfer>> mInWhole;
    std::map<uint8_t, uint64_t> mInTaken;
    std::vector<uint64_t> mActions;                 // deliverIn actions not yet run
    uint64_t mLastDeliveryDue100ns = 0;             // when the latest of them is due
    std::vector<std::unique_ptr<Request>> mAborted; // answered under the lock, to complete outside it
    std::vector<UrbRecord> mRecords;
    UrbListener* mpUrbListener = nullptr;
    size_t mUrbCount = 0;
    size_t mDroppedInBytes = 0;
    uint64_t mNextRequestId = 0;
};

} // namespace sim
