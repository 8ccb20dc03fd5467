// What a virtual USB device does with each request it answers: descriptor
// reads, configuration selection and bulk transfers. Everything here runs
// with the device's state lock held and only fills in the URB and the
// request's result; the completion happens outside the lock.
#include "sim/usb/UsbDevice.h"

#include "sim/kernel/Kernel.h"
#include "sim/kernel/Scheduler.h"
#include "sim/kernel/Verifier.h"
#include "sim/usb/UsbDeviceState.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace sim {

namespace {

// The standard endpoint descriptor has 7 bytes. This is a minimum, so longer class-specific forms,
// such as the 9-byte one of USB audio, are accepted too.
constexpr size_t kEndpointDescriptorBytesMin = 7;

} // namespace

// Walks the descriptors by their length bytes and groups endpoints under the interface before
// them. Each alternate setting becomes an entry of its own. The results point into pData, which
// must outlive them.
std::vector<UsbParsedInterface> parseUsbInterfaces(const uint8_t* pData, size_t bytes) {
    std::vector<UsbParsedInterface> interfaces;
    size_t offset = 0;
    // Each step needs a length and a type byte. A length below 2 would stall the walk, and one
    // beyond the remaining bytes would leave the buffer, so either ends it, keeping what was
    // found. Since offset never passes bytes, the subtraction cannot wrap. Descriptors of 9, 9 and
    // 7 bytes are read at 0, 9 and 18, and the walk stops at 25.
    while (bytes - offset >= 2 && pData[offset] >= 2 && pData[offset] <= bytes - offset) {
        const uint8_t* p = pData + offset;
        const uint8_t length = p[0];
        if (p[1] == USB_INTERFACE_DESCRIPTOR_TYPE && length >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            UsbParsedInterface parsed;
            parsed.pDescriptor = p;
            parsed.number = p[2];
            parsed.alternate = p[3];
            // This is the number the descriptor claims; the endpoints actually found are collected
            // separately and may differ.
            parsed.numEndpoints = p[4];
            parsed.interfaceClass = p[5];
            parsed.subClass = p[6];
            parsed.protocol = p[7];
            interfaces.push_back(parsed);
        } else if (p[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && length >= kEndpointDescriptorBytesMin &&
                   !interfaces.empty()) {
            // An endpoint that comes before any interface has no owner and is skipped.
            interfaces.back().endpoints.push_back(p);
        }
        offset += length;
    }
    return interfaces;
}

void UsbDevice::finish(Request& request, NTSTATUS status, USBD_STATUS usbdStatus, std::vector<uint8_t> bytes) {
    request.status = status;
    request.pUrb->UrbHeader.Status = usbdStatus;
    const bool bulk = request.kind == UsbRequestKind::BulkIn || request.kind == UsbRequestKind::BulkOut;
    const bool descriptor = request.kind == UsbRequestKind::DeviceDescriptor ||
                            request.kind == UsbRequestKind::ConfigDescriptor ||
                            request.kind == UsbRequestKind::OtherDescriptor;
    if (!NT_SUCCESS(status) && bulk) {
        request.pUrb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
    } else if (!NT_SUCCESS(status) && descriptor) {
        request.pUrb->UrbControlDescriptorRequest.TransferBufferLength = 0;
    }
    UrbRecord record;
    record.id = request.id;
    record.submitted100ns = request.submitted100ns;
    record.time100ns = now();
    record.kind = request.kind;
    record.endpoint = request.endpoint;
    record.in = request.kind == UsbRequestKind::BulkIn || descriptor;
    record.requested = request.requested;
    record.bytes = std::move(bytes);
    record.pended = request.pended;
    record.status = status;
    record.usbdStatus = usbdStatus;
    record.setup = request.setup;
    this->record(std::move(record));
}

bool UsbDevice::stalls(const Request& request) const {
    return request.pPipe != nullptr && (request.pPipe->halted || request.effects.stall);
}

void UsbDevice::answer(Request& request) {
    if (request.effects.fail) {
        finish(request, request.effects.fail->status, request.effects.fail->usbdStatus, {});
        return;
    }
    if (stalls(request)) {
        // The device refused the transfer: nothing moved, and the endpoint
        // stays halted until it is reset.
        request.pPipe->halted = true;
        finish(request, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, {});
        return;
    }
    switch (request.kind) {
    case UsbRequestKind::DeviceDescriptor:
    case UsbRequestKind::ConfigDescriptor:
    case UsbRequestKind::OtherDescriptor:
        answerDescriptor(request);
        break;
    case UsbRequestKind::SelectConfiguration:
        answerSelectConfiguration(request);
        break;
    case UsbRequestKind::BulkIn:
        answerBulkIn(request);
        break;
    case UsbRequestKind::BulkOut:
        answerBulkOut(request);
        break;
    case UsbRequestKind::ResetPipe:
        answerResetPipe(request);
        break;
    case UsbRequestKind::Other:
        finish(request, STATUS_NOT_SUPPORTED, USBD_STATUS_INVALID_URB_FUNCTION, {});
        break;
    }
}

void UsbDevice::answerDescriptor(Request& request) {
    struct _URB_CONTROL_DESCRIPTOR_REQUEST& urb = request.pUrb->UrbControlDescriptorRequest;
    // Saved because the same field is overwritten with the number of bytes copied.
    const uint32_t asked = urb.TransferBufferLength;
    const std::vector<uint8_t>* pSource = nullptr;
    if (urb.Index == 0 && urb.DescriptorType == USB_DEVICE_DESCRIPTOR_TYPE) {
        pSource = &mDescriptors.device;
    } else if (urb.Index == 0 && urb.DescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
        pSource = &mDescriptors.config;
    }
    // Any other type, or an index other than 0, is answered with a stall, as a device does for a
    // descriptor it lacks.
    if (pSource == nullptr) {
        finish(request, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, {});
        return;
    }
    // With a 101-byte set, asking for 9 copies 9 and asking for 255 copies 101; a truncation to 4
    // then lowers either to 4.
    size_t bytes = std::min<size_t>(asked, pSource->size());
    if (request.effects.truncateBytes) {
        bytes = std::min<size_t>(bytes, *request.effects.truncateBytes);
    }
    if (bytes != 0) {
        std::memcpy(urb.TransferBuffer, pSource->data(), bytes);
    }
    urb.TransferBufferLength = ULONG(bytes);
    if (pSource == &mDescriptors.config) {
        // The maximum is kept, so a short read after a long one does not lower it: reads of 9, 101
        // and 9 bytes leave 101.
        mConfigBytesReturnedMax = std::max(mConfigBytesReturnedMax, bytes);
    }
    finish(request, STATUS_SUCCESS, USBD_STATUS_SUCCESS, std::vector<uint8_t>(pSource->begin(), pSource->begin() + long(bytes)));
}

void UsbDevice::answerBulkIn(Request& request) {
    struct _URB_BULK_OR_INTERRUPT_TRANSFER& urb = request.pUrb->UrbBulkOrInterruptTransfer;
    std::deque<uint8_t>& held = mInData[request.endpoint];
    std::deque<WholeTransfer>& whole = mInWhole[request.endpoint];
    uint64_t& taken = mInTaken[request.endpoint];
    size_t bytes = std::min<size_t>(held.size(), urb.TransferBufferLength);
    if (!whole.empty() && whole.front().start <= taken) {
        // A whole transfer of the device's (or the rest of one) ends the read.
        bytes = std::min<size_t>(size_t(whole.front().end - taken), urb.TransferBufferLength);
    } else {
        if (!whole.empty()) {
            bytes = std::min<size_t>(bytes, size_t(whole.front().start - taken));
        }
        // A device sends whole USB-MIDI event packets in each transfer: a
        // read shorter than what it holds (packets of 1023 bytes, say) gets
        // the packets that fit, and the rest waits for the next read.
        // Cutting one in two is left to the fault rules.
        if (bytes < held.size() && bytes >= 4) {
            bytes -= bytes % 4;
        }
    }
    if (request.effects.truncateBytes) {
        bytes = std::min<size_t>(bytes, *request.effects.truncateBytes);
    }
    std::vector<uint8_t> moved(held.begin(), held.begin() + long(bytes));
    held.erase(held.begin(), held.begin() + long(bytes));
    taken += bytes;
    if (!whole.empty() && whole.front().start <= taken - bytes && whole.front().end <= taken) {
        whole.pop_front();
    }
    if (request.effects.oddDropBytes != 0) {
        moved.resize(moved.size() - std::min<size_t>(moved.size(), request.effects.oddDropBytes));
    }
    if (request.effects.highCables) {
        for (size_t packet = 0; packet + 4 <= moved.size(); packet += 4) {
            moved[packet] |= 0x80;
        }
    }
    if (!moved.empty()) {
        std::memcpy(urb.TransferBuffer, moved.data(), moved.size());
    }
    urb.TransferBufferLength = ULONG(moved.size());
    finish(request, STATUS_SUCCESS, USBD_STATUS_SUCCESS, std::move(moved));
}

void UsbDevice::answerBulkOut(Request& request) {
    // The device took the bytes when the transfer went into service
    // (startHead); an inline completion takes them now.
    if (request.outBytes.empty()) {
        const struct _URB_BULK_OR_INTERRUPT_TRANSFER& urb = request.pUrb->UrbBulkOrInterruptTransfer;
        const auto* pBytes = static_cast<const uint8_t*>(urb.TransferBuffer);
        request.outBytes.assign(pBytes, pBytes + urb.TransferBufferLength);
        if (request.pPipe != nullptr) {
            mpModel->acceptOut(*this, request.endpoint, request.outBytes, now());
        }
    }
    // The reported length is that of the copy the device took, not a fresh reading of the driver's
    // buffer.
    request.pUrb->UrbBulkOrInterruptTransfer.TransferBufferLength = ULONG(request.outBytes.size());
    finish(request, STATUS_SUCCESS, USBD_STATUS_SUCCESS, request.outBytes);
}

void UsbDevice::answerResetPipe(Request& request) {
    // CLEAR_FEATURE(ENDPOINT_HALT) to the endpoint the request names.
    request.setup = {0x02, 0x01, 0x00, 0x00, request.endpoint, 0x00, 0x00, 0x00};
    Pipe* pPipe = livePipe(request.pUrb->UrbPipeRequest.PipeHandle);
    if (pPipe == nullptr) {
        // The configuration changed while the request was on its way.
        finish(request, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE, {});
        return;
    }
    pPipe->halted = false;
    finish(request, STATUS_SUCCESS, USBD_STATUS_SUCCESS, {});
    // A transfer that came in meanwhile goes into service now.
    if (!pPipe->headScheduled && !pPipe->queue.empty()) {
        startHead(*pPipe);
    }
}

} // namespace sim
