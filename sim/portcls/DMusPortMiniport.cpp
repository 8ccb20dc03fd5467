// The DirectMusic port's side of its miniport: IPort::Init, the release of
// the miniport at STOP and REMOVE, and pin opening validated against the
// filter description, as the platform's port does it.
#include "sim/portcls/DMusPort.h"
#include "sim/portcls/PortPin.h"

#include "sim/kernel/Kernel.h"

#include <cstring>

namespace sim {

namespace {

// Comparing raw bytes is exact here, because a GUID has no padding.
bool sameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// Only the three GUIDs count; the sizes and other fields are not looked at. The comparison is
// exact, so a wildcard GUID in the range matches only that same GUID in the format.
bool formatMatches(const KSDATARANGE& range, const KSDATAFORMAT& format) {
    return sameGuid(range.MajorFormat, format.MajorFormat) && sameGuid(range.SubFormat, format.SubFormat) &&
           sameGuid(range.Specifier, format.Specifier);
}

} // namespace

// A port made here lives on the heap, which the delete in destroyCounted relies on.
DMusPort* DMusPort::newCounted(const DMusPortOptions& options) {
    auto* pPort = new DMusPort(options);
    pPort->mCounted = true;
    return pPort;
}

// The miniport goes first, so that what it may still hold of the allocator and the clock is given
// back before the checks count it. Findings are only recorded; the port is deleted in either case.
void DMusPort::destroyCounted() {
    releaseMiniport();
    Verifier& verifier = Kernel::current().verifier();
    mAllocator.checkBalanced();
    // The one expected reference is the port's own: the clock's count starts at 1 and its Release
    // never frees it.
    if (mClock.references() != 1) {
        verifier.record("portcls.clock-references",
                        "a port's master clock is still referenced when the port goes");
    }
    if (openPins() != 0) {
        verifier.record("portcls.port-released-with-pins", "a port was freed while pins of it were open");
    }
    delete this;
}

// Takes what it keeps step by step and, on a failure, gives back exactly
// what it took: the miniport reference of its QueryInterface, and a service
// group that the miniport's Init handed out.
NTSTATUS DMusPort::Init(PDEVICE_OBJECT pDeviceObject, PIRP, PUNKNOWN pUnknownMiniport, PUNKNOWN pUnknownAdapter,
                        PRESOURCELIST pResourceList) {
    if (pDeviceObject == nullptr || pUnknownMiniport == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // One miniport at a time: a second Init is refused until releaseMiniport has cleared the
    // pointer.
    if (mpMiniport != nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    PMINIPORTDMUS pMiniport = nullptr;
    NTSTATUS status = pUnknownMiniport->QueryInterface(IID_IMiniportDMus, reinterpret_cast<PVOID*>(&pMiniport));
    // A success status with a null interface has to become a failure, or the caller would take the
    // port for initialised.
    if (!NT_SUCCESS(status) || pMiniport == nullptr) {
        return NT_SUCCESS(status) ? STATUS_INVALID_PARAMETER : status;
    }
    // Starts null so that the failure path can tell whether the miniport handed a group out, even
    // from an Init that then failed.
    PSERVICEGROUP pGroup = nullptr;
    status = pMiniport->Init(pUnknownAdapter, pResourceList, this, &pGroup);
    PPCFILTER_DESCRIPTOR pDescription = nullptr;
    if (NT_SUCCESS(status)) {
        status = pMiniport->GetDescription(&pDescription);
        if (NT_SUCCESS(status) && pDescription == nullptr) {
            status = STATUS_INVALID_DEVICE_REQUEST;
        }
    }
    if (!NT_SUCCESS(status)) {
        if (pGroup != nullptr) {
            pGroup->Release();
        }
        pMiniport->Release();
        return status;
    }
    // The members are set together, under the mutex and only after the steps above worked, so
    // checkPinOpen sees a miniport with its description or neither.
    std::lock_guard<std::mutex> lock(mPinMutex);
    mpMiniport = pMiniport;
    mpMiniportServiceGroup = pGroup;
    mpDescription = pDescription;
    // One open count per pin, starting at zero. The vector has PinCount entries, so a pin id
    // checked against PinCount is a valid index here too.
    mPinInstances.assign(pDescription->PinCount, 0);
    return STATUS_SUCCESS;
}

// Takes the pointers out under the mutex and releases them after it, so a miniport that calls back
// into the port from its Release does not meet a held mutex. A second call finds null pointers and
// does nothing. mPinInstances stays as it is, so a pin still open can be closed afterwards.
void DMusPort::releaseMiniport() {
    PMINIPORTDMUS pMiniport = nullptr;
    PSERVICEGROUP pGroup = nullptr;
    {
        std::lock_guard<std::mutex> lock(mPinMutex);
        pMiniport = mpMiniport;
        pGroup = mpMiniportServiceGroup;
        mpMiniport = nullptr;
        mpMiniportServiceGroup = nullptr;
        mpDescription = nullptr;
    }
    if (pGroup != nullptr) {
        pGroup->Release();
    }
    if (pMiniport != nullptr) {
        pMiniport->Release();
    }
}

ULONG DMusPort::openPins() const {
    std::lock_guard<std::mutex> lock(mPinMutex);
    ULONG open = 0;
    for (ULONG count : mPinInstances) {
        open += count;
    }
    return open;
}

// An id outside the description, or a port that was never initialised, reads as 0.
ULONG DMusPort::pinInstances(ULONG pinId) const {
    std::lock_guard<std::mutex> lock(mPinMutex);
    return pinId < mPinInstances.size() ? mPinInstances[pinId] : 0;
}

// With mPinMutex held.
NTSTATUS DMusPort::checkPinOpen(ULONG pinId, const KSDATAFORMAT& format) const {
    if (mpMiniport == nullptr || mpDescription == nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (pinId >= mpDescription->PinCount || mpDescription->Pins == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const PCPIN_DESCRIPTOR& pin = mpDescription->Pins[pinId];
    const KSPIN_COMMUNICATION communication = pin.KsPinDescriptor.Communication;
    // Pins of these two kinds take no client connection whatever the format, so they are refused
    // before the ranges are searched.
    if (communication == KSPIN_COMMUNICATION_BRIDGE || communication == KSPIN_COMMUNICATION_NONE) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    bool matched = false;
    for (ULONG n = 0; n < pin.KsPinDescriptor.DataRangesCount && !matched; ++n) {
        const KSDATARANGE* pRange = pin.KsPinDescriptor.DataRanges[n];
        matched = pRange != nullptr && formatMatches(*pRange, format);
    }
    if (!matched) {
        return STATUS_NO_MATCH;
    }
    // The count is the one before this open. With a maximum of 1, the first open sees 0 and
    // passes, the second sees 1 and is refused.
    if (mPinInstances[pinId] >= pin.MaxFilterInstanceCount || mPinInstances[pinId] >= pin.MaxGlobalInstanceCount) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

NTSTATUS DMusPort::openPin(ULONG pinId, const GUID& subFormat, std::unique_ptr<PortPin>* ppPin) {
    NT_ASSERT(ppPin != nullptr);
    // Destroys a pin the caller still held, before the mutex is taken: its close comes back
    // through pinClosed, which locks the same mutex.
    ppPin->reset();
    KSDATAFORMAT format{};
    format.FormatSize = sizeof(KSDATAFORMAT);
    format.MajorFormat = KSDATAFORMAT_TYPE_MUSIC;
    format.SubFormat = subFormat;
    format.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    PMINIPORTDMUS pMiniport = nullptr;
    bool capture = false;
    {
        std::lock_guard<std::mutex> lock(mPinMutex);
        const NTSTATUS status = checkPinOpen(pinId, format);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // The instance is counted before the stream is asked for, so two
        // opens cannot both pass the limit; a failed stream gives it back.
        ++mPinInstances[pinId];
        // Data flow is named from the filter's side, so a pin that data flows out of is a capture
        // pin.
        capture = mpDescription->Pins[pinId].KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT;
        pMiniport = mpMiniport;
        // Keeps the miniport alive through NewStream, which runs without the mutex while
        // releaseMiniport may drop the port's own reference.
        pMiniport->AddRef();
    }
    PMXF pStream = nullptr;
    PSERVICEGROUP pGroup = nullptr;
    ULONGLONG preFetch = 0;
    const NTSTATUS status =
        pMiniport->NewStream(&pStream, nullptr, NonPagedPool, pinId,
                             capture ? DMUS_STREAM_MIDI_CAPTURE : DMUS_STREAM_MIDI_RENDER, &format, &pGroup,
                             static_cast<IAllocatorMXF*>(&mAllocator), &mClock, &preFetch);
    pMiniport->Release();
    // Whatever NewStream handed out is released even beside a failure status, and pinClosed takes
    // back the count made above.
    if (!NT_SUCCESS(status) || pStream == nullptr) {
        if (pGroup != nullptr) {
            pGroup->Release();
        }
        if (pStream != nullptr) {
            pStream->Release();
        }
        pinClosed(pinId);
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    // The open pin holds this reference on the port until PortPin::close releases it.
    AddRef();
    *ppPin = std::make_unique<PortPin>(*this, pinId, std::make_unique<DMusPin>(*this, pStream, pGroup, capture));
    return STATUS_SUCCESS;
}

void DMusPort::pinClosed(ULONG pinId) {
    std::lock_guard<std::mutex> lock(mPinMutex);
    NT_ASSERT(pinId < mPinInstances.size() && mPinInstances[pinId] > 0);
    --mPinInstances[pinId];
}

PortPin::PortPin(DMusPort& port, ULONG pinId, std::unique_ptr<DMusPin> pPin)
    : mpPort(&port), mPinId(pinId), mpPin(std::move(pPin)) {}

PortPin::~PortPin() { close(); }

// The order matters: the stream closes while the port is still referenced, then the count drops,
// and Release comes last because it may free the port. mpPort is null after the first call, so the
// destructor can follow an explicit close.
void PortPin::close() {
    if (mpPort == nullptr) {
        return;
    }
    mpPin->close();
    DMusPort* pPort = mpPort;
    mpPort = nullptr;
    pPort->pinClosed(mPinId);
    pPort->Release();
}

} // namespace sim
