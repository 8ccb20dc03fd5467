/*
 * Plays the lower driver for bulk transfers: the simulated device passes each request to dispatch,
 * which records it, runs the test's hook, and then either completes it on the spot or holds it in
 * a queue per direction. A held request ends through a completion call from the test or through
 * cancellation. Whichever path removes the IRP from its queue under the mutex is the one that
 * completes it, so the paths cannot complete it twice. Completions run with the mutex released,
 * because they may submit the next request.
 */
#include "support/FakeBulkBus.h"

#include "sim/kernel/IoManager.h"
#include "sim/kernel/Scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace txq7test {

FakeBulkBus* FakeBulkBus::spCurrent = nullptr;

namespace {

_URB_BULK_OR_INTERRUPT_TRANSFER* bulkUrbOf(PIRP pIrp) {
    PIO_STACK_LOCATION pLocation = IoGetCurrentIrpStackLocation(pIrp);
    return &static_cast<PURB>(pLocation->Parameters.Others.Argument1)->UrbBulkOrInterruptTransfer;
}

} // namespace

FakeBulkBus::FakeBulkBus() {
    spCurrent = this;
    // The device's callback captures this, so the device must not outlive the bus; the destructor
    // deletes it before clearing spCurrent.
    mpPdo = sim::Kernel::current().io().createSimDevice(
        u"\\Driver\\fakebulkbus", [this](PDEVICE_OBJECT, PIRP pIrp) { return dispatch(pIrp); });
}

FakeBulkBus::~FakeBulkBus() {
    sim::Kernel::current().io().deleteSimDevice(mpPdo);
    spCurrent = nullptr;
}

NTSTATUS FakeBulkBus::dispatch(PIRP pIrp) {
    PIO_STACK_LOCATION pLocation = IoGetCurrentIrpStackLocation(pIrp);
    EXPECT_EQ(pLocation->MajorFunction, IRP_MJ_INTERNAL_DEVICE_CONTROL);
    EXPECT_EQ(pLocation->Parameters.DeviceIoControl.IoControlCode, ULONG(IOCTL_INTERNAL_USB_SUBMIT_URB));
    _URB_BULK_OR_INTERRUPT_TRANSFER* pUrb = bulkUrbOf(pIrp);
    const bool isIn = (pUrb->TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (isIn) {
            mReadIrps.push_back(pIrp);
        } else {
            const uint8_t* p = static_cast<const uint8_t*>(pUrb->TransferBuffer);
            // The bytes are copied now because the buffer belongs to the submitter again once the
            // write completes.
            mWrites.emplace_back(p, p + pUrb->TransferBufferLength);
            mWriteIrps.push_back(pIrp);
        }
    }
    if (onSubmit) {
        // The mutex is free here, so the hook may use the bus's accessors. The request is already
        // in the records but not yet among the held ones.
        onSubmit(pIrp);
    }
    if (!isIn && completeOutInline) {
        pIrp->IoStatus.Status = inlineOutStatus;
        // A write submitted from inside this completion nests one level
        // deeper; the deepest nesting is kept for the tests.
        const unsigned depth = ++mOutInlineDepth;
        if (depth > mOutInlineDepthMax) {
            mOutInlineDepthMax = depth;
        }
        IofCompleteRequest(pIrp, 0);
        --mOutInlineDepth;
        // The submitter may free or reuse the IRP during completion, so the status comes from the
        // member and not from pIrp.
        return inlineOutStatus;
    }
    if (isIn && completeInInline) {
        pUrb->TransferBufferLength = 0;
        pIrp->IoStatus.Status = STATUS_SUCCESS;
        IofCompleteRequest(pIrp, 0);
        return STATUS_SUCCESS;
    }
    // Marked before the IRP is queued, since from then on another thread may complete it. The mark
    // goes with the STATUS_PENDING returned below.
    IoMarkIrpPending(pIrp);
    if (!ignoreCancel) {
        IoSetCancelRoutine(pIrp, cancelRoutine);
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        (isIn ? mIn : mOut).push_back(pIrp);
    }
    // A request cancelled before it got here completes at once, as a real
    // bus driver does when it finds the Cancel flag set.
    if (!ignoreCancel && pIrp->Cancel && IoSetCancelRoutine(pIrp, nullptr) != nullptr) {
        bool taken;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            taken = take(isIn ? mIn : mOut, pIrp);
        }
        if (taken) {
            finish(pIrp, STATUS_CANCELLED, 0);
        }
    }
    return STATUS_PENDING;
}

// The caller holds mMutex. False means that another path has already removed the IRP and will
// complete it.
bool FakeBulkBus::take(std::deque<PIRP>& queue, PIRP pIrp) {
    auto it = std::find(queue.begin(), queue.end(), pIrp);
    if (it == queue.end()) {
        return false;
    }
    queue.erase(it);
    return true;
}

VOID NTAPI FakeBulkBus::cancelRoutine(PDEVICE_OBJECT, PIRP pIrp) {
    // The I/O manager enters a cancel routine with the cancel spin lock held, and it must be
    // released before the IRP is completed.
    IoReleaseCancelSpinLock(pIrp->CancelIrql);
    FakeBulkBus* pBus = spCurrent;
    bool taken;
    {
        std::lock_guard<std::mutex> lock(pBus->mMutex);
        // The direction is not looked up: the reads are searched first, and the writes only if the
        // IRP was not there.
        taken = pBus->take(pBus->mIn, pIrp) || pBus->take(pBus->mOut, pIrp);
    }
    if (taken) {
        pBus->finish(pIrp, STATUS_CANCELLED, 0);
    }
}

void FakeBulkBus::finish(PIRP pIrp, NTSTATUS status, ULONG_PTR information) {
    pIrp->IoStatus.Status = status;
    pIrp->IoStatus.Information = information;
    // Raised to DISPATCH_LEVEL so that the driver's completion routine runs at the level it can
    // meet on a real bus.
    sim::Kernel::current().scheduler().runAtIrql(DISPATCH_LEVEL, [&] { IofCompleteRequest(pIrp, 0); });
}

PIRP FakeBulkBus::popIn(size_t i) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (i >= mIn.size()) {
        return nullptr;
    }
    PIRP pIrp = mIn[i];
    // Later reads move down one place: after index 0 is taken, the read that was at 1 is at 0.
    mIn.erase(mIn.begin() + long(i));
    return pIrp;
}

PIRP FakeBulkBus::popOut() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mOut.empty()) {
        return nullptr;
    }
    PIRP pIrp = mOut.front();
    mOut.pop_front();
    return pIrp;
}

void FakeBulkBus::completeIn(const std::vector<uint8_t>& bytes, NTSTATUS status, USBD_STATUS urbStatus) {
    completeInAt(0, bytes, status, urbStatus);
}

void FakeBulkBus::completeInAt(size_t i, const std::vector<uint8_t>& bytes, NTSTATUS status, USBD_STATUS urbStatus) {
    PIRP pIrp = popIn(i);
    ASSERT_NE(pIrp, nullptr) << "no read held at index " << i;
    // An IRP must not be completed with a cancel routine still set. As it has left the queue, a
    // cancel already running finds nothing to take.
    IoSetCancelRoutine(pIrp, nullptr);
    _URB_BULK_OR_INTERRUPT_TRANSFER* pUrb = bulkUrbOf(pIrp);
    ASSERT_LE(bytes.size(), pUrb->TransferBufferLength);
    if (!bytes.empty()) {
        std::memcpy(pUrb->TransferBuffer, bytes.data(), bytes.size());
    }
    // The URB's length is the buffer's capacity on the way in and the count received on the way
    // out: a 64-byte read given two packets goes back with 8.
    pUrb->TransferBufferLength = ULONG(bytes.size());
    pUrb->Hdr.Status = urbStatus;
    finish(pIrp, status, bytes.size());
}

bool FakeBulkBus::completeOldestIn(const std::function<std::vector<uint8_t>(ULONG capacity)>& next) {
    PIRP pIrp = nullptr;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mIn.empty()) {
            return false;
        }
        pIrp = mIn.front();
        mIn.pop_front();
        _URB_BULK_OR_INTERRUPT_TRANSFER* pUrb = bulkUrbOf(pIrp);
        // This runs under mMutex, so next must not call back into the bus, and it must return at
        // most the capacity it is given.
        std::vector<uint8_t> bytes = next(pUrb->TransferBufferLength);
        if (!bytes.empty()) {
            std::memcpy(pUrb->TransferBuffer, bytes.data(), bytes.size());
        }
        pUrb->TransferBufferLength = ULONG(bytes.size());
    }
    // Taken from the queue, it is ours: a cancel routine running now finds
    // it gone and leaves it.
    IoSetCancelRoutine(pIrp, nullptr);
    // The byte count travels in the URB alone here; Information is 0.
    finish(pIrp, STATUS_SUCCESS, 0);
    return true;
}

void FakeBulkBus::completeOut(NTSTATUS status) {
    PIRP pIrp = popOut();
    ASSERT_NE(pIrp, nullptr) << "no write held";
    IoSetCancelRoutine(pIrp, nullptr);
    finish(pIrp, status, 0);
}

void FakeBulkBus::cancelAllHeld() {
    // Popping one at a time also catches a read submitted from a completion, so the loop ends only
    // once the driver stops submitting new ones.
    while (PIRP pIrp = popIn(0)) {
        IoSetCancelRoutine(pIrp, nullptr);
        finish(pIrp, STATUS_CANCELLED, 0);
    }
    while (PIRP pIrp = popOut()) {
        IoSetCancelRoutine(pIrp, nullptr);
        finish(pIrp, STATUS_CANCELLED, 0);
    }
}

} // namespace txq7test
