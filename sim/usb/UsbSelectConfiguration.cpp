// SELECT_CONFIGURATION on a virtual USB device. Like the platform's bus
// driver, it reads the configuration descriptor the request points at (the
// driver's copy, with any edits the driver made), takes every interface
// record of the request in turn up to Hdr.Length, and opens one pipe per
// endpoint descriptor of each named interface, checked against the device's
// own descriptors. A request that fails any check changes nothing.
#include "sim/usb/UsbDevice.h"

#include "sim/kernel/Kernel.h"
#include "sim/kernel/Scheduler.h"
#include "sim/kernel/Verifier.h"
#include "sim/usb/UsbDeviceState.h"

#include <algorithm>
#include <cstddef>
#include <set>
#include <string>

namespace sim {

namespace {

// The fixed part of a record, which must be present before its fields may be read.
constexpr size_t kInterfaceRecordHeaderBytes = offsetof(USBD_INTERFACE_INFORMATION, Pipes);
constexpr uint8_t kAudioClass = 1;
constexpr uint8_t kMidiStreamingSubClass = 3;

// The result points into the vector, so it is good only while that vector lives unchanged. Number
// and alternate setting must both match.
const UsbParsedInterface* findInterface(const std::vector<UsbParsedInterface>& interfaces, uint8_t number,
                                        uint8_t alternate) {
    for (const UsbParsedInterface& parsed : interfaces) {
        if (parsed.number == number && parsed.alternate == alternate) {
            return &parsed;
        }
    }
    return nullptr;
}

// Byte 2 is the endpoint address. The parser keeps only endpoint descriptors of 7 bytes or more,
// so the index stays inside. The direction bit takes part in the comparison: 0x81 and 0x01 differ.
bool hasEndpoint(const UsbParsedInterface& parsed, uint8_t address) {
    return std::any_of(parsed.endpoints.begin(), parsed.endpoints.end(),
                       [address](const uint8_t* p) { return p[2] == address; });
}

struct SelectFailure {
    NTSTATUS status;
    USBD_STATUS usbdStatus;
};

// Every interface record up to the request's end, each inside it, naming an
// interface (and alternate setting) that both the request's descriptors and
// the device have, with one pipe per endpoint descriptor it declares, each
// an endpoint the device really has.
SelectFailure checkRecords(PURB pUrb, const std::vector<UsbParsedInterface>& driverView,
                           const std::vector<UsbParsedInterface>& deviceView, std::vector<UsbSelectRecord>& records) {
    const SelectFailure invalid = {STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER};
    // Interface numbers taken so far: a second record for the same interface is refused, even with
    // another alternate setting.
    std::set<uint8_t> numbers;
    auto* const pBase = reinterpret_cast<uint8_t*>(pUrb);
    size_t offset = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    const size_t end = pUrb->UrbHeader.Length;
    while (offset < end) {
        auto* pRecord = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(pBase + offset);
        // The order matters: the space left is checked before Length is read, and Length must
        // cover the fixed part, so the loop always advances. Capping the pipe count at 255 keeps
        // the size computation below from overflowing. The insert comes last because it changes
        // the set.
        if (end - offset < kInterfaceRecordHeaderBytes || pRecord->Length < kInterfaceRecordHeaderBytes ||
            pRecord->Length > end - offset || pRecord->NumberOfPipes > 255 ||
            GET_USBD_INTERFACE_SIZE(pRecord->NumberOfPipes) > pRecord->Length ||
            !numbers.insert(pRecord->InterfaceNumber).second) {
            return invalid;
        }
        const UsbParsedInterface* pDriverView =
            findInterface(driverView, pRecord->InterfaceNumber, pRecord->AlternateSetting);
        const UsbParsedInterface* pDeviceView =
            findInterface(deviceView, pRecord->InterfaceNumber, pRecord->AlternateSetting);
        if (pDriverView == nullptr || pDeviceView == nullptr) {
            return {STATUS_INVALID_PARAMETER, USBD_STATUS_INTERFACE_NOT_FOUND};
        }
        // The second test covers a set that declares more endpoints than it holds: with 2 declared
        // and 1 parsed, the loop below would index past the end.
        if (pRecord->NumberOfPipes != pDriverView->numEndpoints ||
            pDriverView->endpoints.size() < pRecord->NumberOfPipes) {
            return invalid;
        }
        // Only the address is compared with the device; packet size, type and interval come from
        // the driver's copy unchecked.
        for (ULONG pipe = 0; pipe < pRecord->NumberOfPipes; ++pipe) {
            if (!hasEndpoint(*pDeviceView, pDriverView->endpoints[pipe][2])) {
                return invalid;
            }
        }
        // The record keeps a pointer into driverView, which must therefore outlive the records.
        records.push_back({pRecord, pDriverView});
        offset += pRecord->Length;
    }
    // A request too short to reach its first record skips the loop and is refused here.
    return records.empty() ? invalid : SelectFailure{STATUS_SUCCESS, USBD_STATUS_SUCCESS};
}

} // namespace

// With mMutex held: fills the checked records and opens their pipes.
void UsbDevice::openPipes(const std::vector<UsbSelectRecord>& records) {
    for (const UsbSelectRecord& check : records) {
        PUSBD_INTERFACE_INFORMATION pRecord = check.pRecord;
        // The handle is just the address of a one-byte allocation, distinct from every other live
        // one. It stays put when mHandles grows, since only the unique_ptr moves.
        mHandles.push_back(std::make_unique<uint8_t>(0));
        pRecord->InterfaceHandle = mHandles.back().get();
        pRecord->Class = check.pDriverView->interfaceClass;
        pRecord->SubClass = check.pDriverView->subClass;
        pRecord->Protocol = check.pDriverView->protocol;
        pRecord->Reserved = 0;
        for (ULONG pipe = 0; pipe < pRecord->NumberOfPipes; ++pipe) {
            const auto* pEndpoint = reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(check.pDriverView->endpoints[pipe]);
            // Allocated one by one because its address becomes the PipeHandle and must survive
            // growth of mPipes.
            mPipes.push_back(std::make_unique<Pipe>());
            Pipe& opened = *mPipes.back();
            USBD_PIPE_INFORMATION& info = pRecord->Pipes[pipe];
            // The low 11 bits are the packet size; the bits above hold extra transactions per
            // microframe. So 0x1400 gives 0x400, or 1024 bytes.
            info.MaximumPacketSize = USHORT(pEndpoint->wMaxPacketSize & 0x7FF);
            info.EndpointAddress = pEndpoint->bEndpointAddress;
            info.Interval = pEndpoint->bInterval;
            // The transfer type bits and USBD_PIPE_TYPE use the same numbering, so 2 becomes bulk
            // without a table.
            info.PipeType = static_cast<USBD_PIPE_TYPE>(pEndpoint->bmAttributes & USB_ENDPOINT_TYPE_MASK);
            info.PipeHandle = &opened;
            // Copied once the handle is set, so the pipe's own record carries it too, along with
            // the MaximumTransferSize and PipeFlags the driver put in the request.
            opened.info = info;
            opened.interfaceNumber = check.pDriverView->number;
            opened.midiStreaming = check.pDriverView->interfaceClass == kAudioClass &&
                                   check.pDriverView->subClass == kMidiStreamingSubClass;
            mLivePipes.push_back(&opened);
        }
    }
}

// Runs every check before it touches a pipe, so a refused request leaves the old configuration
// working. It takes no lock itself, and openPipes needs mMutex, so the caller must already hold
// it.
void UsbDevice::answerSelectConfiguration(Request& request) {
    struct _URB_SELECT_CONFIGURATION& urb = request.pUrb->UrbSelectConfiguration;
    auto fail = [&](NTSTATUS status, USBD_STATUS usbdStatus) { finish(request, status, usbdStatus, {}); };

    if (urb.ConfigurationDescriptor == nullptr) {
        // Back to the unconfigured state: every pipe closes.
        std::vector<std::unique_ptr<Request>> aborted;
        // The requests collected from the closed pipes are handed on to mAborted rather than
        // finished here. They are moved because a unique_ptr cannot be copied.
        closePipes(aborted, STATUS_CANCELLED, USBD_STATUS_CANCELED, false);
        mConfigurationValue = 0;
        finish(request, STATUS_SUCCESS, USBD_STATUS_SUCCESS, {});
        mAborted.insert(mAborted.end(), std::make_move_iterator(aborted.begin()), std::make_move_iterator(aborted.end()));
        return;
    }
    const auto* pConfig = reinterpret_cast<const uint8_t*>(urb.ConfigurationDescriptor);
    const USB_CONFIGURATION_DESCRIPTOR& header = *urb.ConfigurationDescriptor;
    if (header.bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
        header.bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
        header.wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        fail(STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
        return;
    }
    size_t readable = header.wTotalLength;
    // wTotalLength is only the driver's claim. If it says 101 when at most 64 bytes were returned,
    // the verifier records it and parsing stops at 64. The request goes on, and fails later if a
    // record names an interface beyond that point.
    if (readable > mConfigBytesReturnedMax) {
        mKernel.verifier().record(
            "usb.select-config-beyond-received",
            "SELECT_CONFIGURATION with a configuration descriptor whose wTotalLength is " +
                std::to_string(header.wTotalLength) + ", but the device returned at most " +
                std::to_string(mConfigBytesReturnedMax) + " bytes of its configuration set, by " +
                mKernel.scheduler().whereAmI());
        readable = mConfigBytesReturnedMax;
    }
    // Byte 5 of the device's own descriptor is its bConfigurationValue; the size test before it
    // keeps the index in range.
    if (mDescriptors.config.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
        header.bConfigurationValue != mDescriptors.config[5]) {
        fail(STATUS_UNSUCCESSFUL, USBD_STATUS_SET_CONFIG_FAILED);
        return;
    }
    // The driver's view supplies the values that end up in the pipes, while the device's view only
    // confirms that the interfaces and endpoints exist. Both hold pointers into the descriptor
    // bytes, and the checked records point into driverView, so it has to stay in scope until
    // openPipes returns.
    const std::vector<UsbParsedInterface> driverView = parseUsbInterfaces(pConfig, readable);
    const std::vector<UsbParsedInterface> deviceView =
        parseUsbInterfaces(mDescriptors.config.data(), mDescriptors.config.size());

    std::vector<UsbSelectRecord> records;
    const SelectFailure failure = checkRecords(request.pUrb, driverView, deviceView, records);
    if (failure.status != STATUS_SUCCESS) {
        fail(failure.status, failure.usbdStatus);
        return;
    }

    // Accepted: the pipes of the earlier configuration close, and their
    // handles go stale.
    std::vector<std::unique_ptr<Request>> aborted;
    // The old pipes must close before openPipes adds the new ones to the live list, or the new
    // ones would be closed with them.
    closePipes(aborted, STATUS_CANCELLED, USBD_STATUS_CANCELED, false);
    mAborted.insert(mAborted.end(), std::make_move_iterator(aborted.begin()), std::make_move_iterator(aborted.end()));
    openPipes(records);
    // The configuration gets a handle of its own, made like the interface handles.
    mHandles.push_back(std::make_unique<uint8_t>(0));
    urb.ConfigurationHandle = mHandles.back().get();
    mConfigurationValue = header.bConfigurationValue;
    finish(request, STATUS_SUCCESS, USBD_STATUS_SUCCESS, {});
    // Called last, so the model finds the new pipes and the configuration value already in place.
    mpModel->onConfigured(*this, now());
}

} // namespace sim
