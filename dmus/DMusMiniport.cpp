// DMusMiniport: the factory, IUnknown, the filter description by the port's
// directions, Init with its service group, and NewStream within the limit
// of streams per direction.
#include "dmus/DMusMiniport.h"

#include "adapter/USBMidiAdapterBase.h"
#include "adapter/UsbMidiInterface.h"
#include "dmus/DMusStream.h"
#include "dmus/FilterDescriptions.h"
#include "midi/Limits.h"

NTSTATUS DMusMiniport::create(PUNKNOWN* ppUnknown, USBMidiAdapterBase* pAdapter) {
    if (ppUnknown == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    DMusMiniport* pMiniport = new DMusMiniport(pAdapter);
    *ppUnknown = pMiniport != nullptr ? static_cast<IMiniportDMus*>(pMiniport) : nullptr;
    return pMiniport != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// The port index and cable offset are read once, here: port installation
// sets them on the adapter right before it calls the factory for each port.
DMusMiniport::DMusMiniport(USBMidiAdapterBase* pAdapter)
    : mpAdapter(pAdapter),
      mpServiceGroup(nullptr),
      mpPort(nullptr),
      mRenderStreams(0),
      mCaptureStreams(0),
      mPortIndex(0),
      mCableOffset(0) {
    if (mpAdapter != nullptr) {
        mPortIndex = mpAdapter->mCurrentPort;
        mCableOffset = mpAdapter->mCableOffset;
        mpAdapter->addRef();
    }
}

// The last Release, at PASSIVE_LEVEL. Every stream holds a reference on its
// miniport, so none is left. Stopping the adapter here is what ends its I/O
// once the port class lets go of a port.
DMusMiniport::~DMusMiniport() {
    disconnectPort();
    if (mpAdapter != nullptr) {
        mpAdapter->stop();
        mpAdapter->release();
        mpAdapter = nullptr;
    }
}

NTSTATUS DMusMiniport::QueryInterface(REFIID iid, PVOID* ppInterface) {
    if (ppInterface == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniport) || IsEqualGUID(iid, IID_IMiniportDMus) ||
        IsEqualGUID(iid, GUID_UsbMidiInterface)) {
        *ppInterface = static_cast<IMiniportDMus*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *ppInterface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

ULONG DMusMiniport::AddRef() { return static_cast<ULONG>(RefCounted::AddRef()); }

ULONG DMusMiniport::Release() { return static_cast<ULONG>(RefCounted::Release()); }

// A port with both directions, and also one with neither, gets the filter
// that renders and captures.
NTSTATUS DMusMiniport::GetDescription(PPCFILTER_DESCRIPTOR* ppDescription) {
    if (ppDescription == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const BOOLEAN render = mpAdapter != nullptr && mpAdapter->hasRenderPort(mPortIndex);
    const BOOLEAN capture = mpAdapter != nullptr && mpAdapter->hasCapturePort(mPortIndex);
    const PCFILTER_DESCRIPTOR* pDescription = &FilterDescriptionBoth;
    if (render && !capture) {
        pDescription = &FilterDescriptionRender;
    } else if (capture && !render) {
        pDescription = &FilterDescriptionCapture;
    }
    // The tables are never written; the interface only wants a non-const
    // pointer.
    *ppDescription = const_cast<PPCFILTER_DESCRIPTOR>(pDescription);
    return STATUS_SUCCESS;
}

NTSTATUS DMusMiniport::DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) {
    return STATUS_INVALID_PARAMETER;
}

// The service group is handed out and registered with the port only once
// the whole Init succeeded: a registration cannot be taken back, and a
// group that came with a failure status goes back with its one reference.
NTSTATUS DMusMiniport::Init(PUNKNOWN, PRESOURCELIST, PPORTDMUS pPort, PSERVICEGROUP* ppServiceGroup) {
    if (ppServiceGroup != nullptr) {
        *ppServiceGroup = nullptr;
    }
    mpPort = pPort;
    if (mpPort != nullptr) {
        mpPort->AddRef();
    }
    mRenderStreams = 0;
    mCaptureStreams = 0;
    mpServiceGroup = nullptr;
    NTSTATUS status = PcNewServiceGroup(&mpServiceGroup, nullptr);
    if (mpServiceGroup == nullptr && NT_SUCCESS(status)) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!NT_SUCCESS(status)) {
        releaseInterface(mpServiceGroup);
        releaseInterface(mpPort);
        return status;
    }
    if (ppServiceGroup != nullptr) {
        *ppServiceGroup = mpServiceGroup;
        mpServiceGroup->AddRef();
    }
    if (mpPort != nullptr) {
        mpPort->RegisterServiceGroup(mpServiceGroup);
    }
    return status;
}

void DMusMiniport::Service() {}

void DMusMiniport::disconnectPort() {
    releaseInterface(mpServiceGroup);
    releaseInterface(mpPort);
}

namespace {

// The limit test and the increment are one atomic step: the increment
// decides, and one that went past the limit is undone. Two NewStream calls
// racing for the last place therefore never both get it; one that races a
// stream's destruction at the limit may be refused, as if it had come
// first.
BOOLEAN reserveStream(volatile LONG* pCount) {
    const LONG count = InterlockedIncrement(pCount);
    if (static_cast<ULONG>(count) > kStreamsPerPortMax) {
        InterlockedDecrement(pCount);
        return FALSE;
    }
    return TRUE;
}

} // namespace

NTSTATUS DMusMiniport::NewStream(PMXF* ppMXF, PUNKNOWN, POOL_TYPE, ULONG, DMUS_STREAM_TYPE streamType,
                                 PKSDATAFORMAT, PSERVICEGROUP* ppServiceGroup, PAllocatorMXF pAllocatorMXF,
                                 PMASTERCLOCK pMasterClock, PULONGLONG pSchedulePreFetch) {
    if (ppMXF == nullptr || pAllocatorMXF == nullptr || pMasterClock == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *ppMXF = nullptr;
    if (streamType != DMUS_STREAM_MIDI_CAPTURE && streamType != DMUS_STREAM_MIDI_RENDER) {
        return STATUS_INVALID_PARAMETER;
    }
    const BOOLEAN capture = streamType == DMUS_STREAM_MIDI_CAPTURE;
    volatile LONG* pCount = capture ? &mCaptureStreams : &mRenderStreams;
    if (!reserveStream(pCount)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The stream's destructor gives the reserved place back.
    DMusStream* pStream =
        new DMusStream(this, mpAdapter, mPortIndex, mCableOffset, capture, pAllocatorMXF, mpPort, pMasterClock);
    if (pStream == nullptr) {
        InterlockedDecrement(pCount);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *ppMXF = pStream;
    pStream->AddRef();
    if (ppServiceGroup != nullptr) {
        *ppServiceGroup = pStream->mpServiceGroup;
        if (pStream->mpServiceGroup != nullptr) {
            pStream->mpServiceGroup->AddRef();
        }
    }
    if (pSchedulePreFetch != nullptr) {
        *pSchedulePreFetch = 0;
    }
    return STATUS_SUCCESS;
}
