// What a test (or txq7sim) does to a virtual USB device from outside: make
// the device send, unplug it, release what a fault plan holds at the bus,
// and read its state and its URB record.
#include "sim/usb/UsbDevice.h"

#include "sim/kernel/Kernel.h"
#include "sim/kernel/Scheduler.h"
#include "sim/usb/UsbDeviceState.h"

#include <algorithm>
#include <iterator>
#include <memory>

namespace sim {

// Bytes reach the endpoint in the order they were handed over. A delivery
// never runs before an earlier one whose action has not run yet, whether
// that one is due later (a loopback passes on a long OUT transfer the bus
// completed at once, then a short one that is done sooner) or due already
// and queued on the IN processor while the caller runs on another (a
// loopback passes on the next OUT transfer from the OUT processor's
// completion): overtaking it would reorder the device's data. Queued behind
// it on the same processor, due no earlier, it runs after.
void UsbDevice::deliverIn(std::vector<uint8_t> bytes, uint64_t at100ns, uint8_t endpoint) {
    scheduleIn(std::move(bytes), at100ns, endpoint, false);
}

void UsbDevice::deliverInTransfer(std::vector<uint8_t> bytes, uint64_t at100ns, uint8_t endpoint) {
    scheduleIn(std::move(bytes), at100ns, endpoint, true);
}

void UsbDevice::scheduleIn(std::vector<uint8_t> bytes, uint64_t at100ns, uint8_t endpoint, bool whole) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (at100ns <= now() && mActions.empty()) {
        receiveIn(bytes, endpoint, whole);
        return;
    }
    const uint64_t due = std::max({at100ns, now(), mActions.empty() ? 0 : mLastDeliveryDue100ns});
    mLastDeliveryDue100ns = due;
    auto pId = std::make_shared<uint64_t>(0);
    *pId = scheduleAction(due, processorFor(true), [this, bytes, endpoint, whole, pId] {
        mKernel.scheduler().hold("usb.deliverIn");
        std::lock_guard<std::recursive_mutex> innerLock(mMutex);
        mActions.erase(std::remove(mActions.begin(), mActions.end(), *pId), mActions.end());
        receiveIn(bytes, endpoint, whole);
    });
    mActions.push_back(*pId);
}

// With mMutex held: the live IN pipe of the endpoint, or for 0 the
// device's MIDI IN endpoint: the first IN pipe of a MIDI streaming
// interface, else the first IN pipe. A device with vendor-specific
// interfaces ahead of its MIDI function sends its MIDI data on the MIDI
// function's endpoint, not on the first one it has.
UsbDevice::Pipe* UsbDevice::inPipeFor(uint8_t endpoint) const {
    Pipe* pFirst = nullptr;
    for (Pipe* pLive : mLivePipes) {
        const uint8_t address = pLive->info.EndpointAddress;
        if (!USB_ENDPOINT_DIRECTION_IN(address)) {
            continue;
        }
        if (endpoint == address || (endpoint == 0 && pLive->midiStreaming)) {
            return pLive;
        }
        if (pFirst == nullptr) {
            pFirst = pLive;
        }
    }
    return endpoint == 0 ? pFirst : nullptr;
}

uint8_t UsbDevice::inEndpointBeside(uint8_t outEndpoint) const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    const Pipe* pOut = nullptr;
    for (const Pipe* pLive : mLivePipes) {
        if (pLive->info.EndpointAddress == outEndpoint && !USB_ENDPOINT_DIRECTION_IN(outEndpoint)) {
            pOut = pLive;
        }
    }
    if (pOut == nullptr) {
        return 0;
    }
    for (const Pipe* pLive : mLivePipes) {
        if (pLive->interfaceNumber == pOut->interfaceNumber && USB_ENDPOINT_DIRECTION_IN(pLive->info.EndpointAddress)) {
            return pLive->info.EndpointAddress;
        }
    }
    return 0;
}

void UsbDevice::receiveIn(const std::vector<uint8_t>& bytes, uint8_t endpoint, bool whole) {
    Pipe* pPipe = inPipeFor(endpoint);
    if (pPipe == nullptr || mUnplugged) {
        mDroppedInBytes += bytes.size();
        return;
    }
    std::deque<uint8_t>& held = mInData[pPipe->info.EndpointAddress];
    if (whole) {
        const uint64_t start = mInTaken[pPipe->info.EndpointAddress] + held.size();
        mInWhole[pPipe->info.EndpointAddress].push_back({start, start + bytes.size()});
    }
    held.insert(held.end(), bytes.begin(), bytes.end());
    serviceIn(*pPipe);
}

size_t UsbDevice::droppedInBytes() const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mDroppedInBytes;
}

size_t UsbDevice::heldInBytes(uint8_t endpoint) const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    size_t bytes = 0;
    for (const auto& [address, held] : mInData) {
        if (endpoint == 0 || endpoint == address) {
            bytes += held.size();
        }
    }
    return bytes;
}

void UsbDevice::unplug() {
    std::vector<std::unique_ptr<Request>> done;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        mUnplugged = true;
        closePipes(done, mGone.pending, mGone.pendingUsbd, /*all=*/true);
        mConfigurationValue = 0;
    }
    completeOutside(std::move(done));
}

// With mMutex held: ends the pipes of the current configuration and takes
// their requests (every pending request when `all`), answered with the status.
void UsbDevice::closePipes(std::vector<std::unique_ptr<Request>>& done, NTSTATUS status, USBD_STATUS usbdStatus,
                           bool all) {
    for (Pipe* pPipe : mLivePipes) {
        pPipe->live = false;
        pPipe->queue.clear();
        pPipe->headScheduled = false;
    }
    mLivePipes.clear();
    for (auto it = mRequests.begin(); it != mRequests.end();) {
        Request& request = *it->second;
        if (!all && request.pPipe == nullptr) {
            ++it;
            continue;
        }
        if (request.actionId != 0) {
            mKernel.scheduler().cancelAction(request.actionId);
            request.actionId = 0;
        }
        if (!claimFromCancel(request)) {
            request.pPipe = nullptr; // the cancel routine completes it
            ++it;
            continue;
        }
        finish(request, status, usbdStatus, {});
        done.push_back(std::move(it->second));
        it = mRequests.erase(it);
    }
}

void UsbDevice::setGoneStatuses(const UsbGoneStatuses& statuses) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mGone = statuses;
}

std::optional<std::pair<NTSTATUS, USBD_STATUS>> UsbDevice::goneStatusesNow() const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (!mUnplugged) {
        return std::nullopt;
    }
    return std::make_pair(mGone.later, mGone.laterUsbd);
}

bool UsbDevice::unplugged() const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mUnplugged;
}

size_t UsbDevice::releaseHeld(NTSTATUS status) {
    std::vector<std::unique_ptr<Request>> done;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        for (auto it = mRequests.begin(); it != mRequests.end();) {
            Request& request = *it->second;
            if (!request.held) {
                ++it;
                continue;
            }
            if (!claimFromCancel(request)) {
                request.releaseRequested = true; // its cancel routine completes it
                ++it;
                continue;
            }
            finish(request, status, status == STATUS_CANCELLED ? USBD_STATUS_CANCELED : USBD_STATUS_DEV_NOT_RESPONDING, {});
            done.push_back(std::move(it->second));
            it = mRequests.erase(it);
        }
    }
    const size_t count = done.size();
    completeOutside(std::move(done));
    return count;
}

size_t UsbDevice::pendingCount() const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mRequests.size();
}

size_t UsbDevice::movingCount(UsbRequestKind kind) const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    size_t count = 0;
    for (const auto& [id, pRequest] : mRequests) {
        count += pRequest->kind == kind && !pRequest->held ? 1 : 0;
    }
    return count;
}

bool UsbDevice::configured() const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mConfigurationValue != 0;
}

std::vector<USBD_PIPE_INFORMATION> UsbDevice::pipes() const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    std::vector<USBD_PIPE_INFORMATION> result;
    for (const Pipe* pPipe : mLivePipes) {
        result.push_back(pPipe->info);
    }
    return result;
}

void UsbDevice::record(UrbRecord record) {
    ++mUrbCount;
    if (mpUrbListener != nullptr) {
        mpUrbListener->completed(record);
    } else {
        mRecords.push_back(std::move(record));
    }
}

size_t UsbDevice::urbCount() const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mUrbCount;
}

void UsbDevice::setUrbListener(UrbListener* pListener) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mpUrbListener = pListener;
}

std::vector<UrbRecord> UsbDevice::urbs() const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mRecords;
}

std::vector<UrbRecord> UsbDevice::urbs(UsbRequestKind kind) const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    std::vector<UrbRecord> result;
    std::copy_if(mRecords.begin(), mRecords.end(), std::back_inserter(result),
                 [kind](const UrbRecord& record) { return record.kind == kind; });
    return result;
}

} // namespace sim
