// DMusMiniport: the IMiniportDMus object of one MIDI port. It moves no MIDI
// data: it keeps the port, the adapter and the counts of the streams it made,
// and holds each direction to kStreamsPerPortMax live streams.
//
// A stream holds a counted reference on its miniport and lowers the count of
// its direction when it goes, so a miniport outlives all of its streams.
// The counts change only by interlocked add, on any thread.
#pragma once

#include "platform/Kernel.h"
#include "platform/PortCls.h"
#include "dmus/RefCounted.h"

class USBMidiAdapterBase;

class DMusMiniport : public IMiniportDMus, public RefCounted {
public:
    // The factory of port installation: the miniport is handed out with
    // count 0; the first QueryInterface takes the first reference.
    static NTSTATUS create(PUNKNOWN* ppUnknown, USBMidiAdapterBase* pAdapter);

    explicit DMusMiniport(USBMidiAdapterBase* pAdapter);
    ~DMusMiniport() override;

    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID iid, PVOID* ppInterface) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    NTSTATUS STDMETHODCALLTYPE GetDescription(PPCFILTER_DESCRIPTOR* ppDescription) override;
    NTSTATUS STDMETHODCALLTYPE DataRangeIntersection(ULONG pinId, PKSDATARANGE pDataRange,
                                                     PKSDATARANGE pMatchingDataRange, ULONG outputBufferLength,
                                                     PVOID pResultantFormat, PULONG pResultantFormatLength) override;
    NTSTATUS STDMETHODCALLTYPE Init(PUNKNOWN pUnknownAdapter, PRESOURCELIST pResourceList, PPORTDMUS pPort,
                                    PSERVICEGROUP* ppServiceGroup) override;
    void STDMETHODCALLTYPE Service() override;
    NTSTATUS STDMETHODCALLTYPE NewStream(PMXF* ppMXF, PUNKNOWN pOuterUnknown, POOL_TYPE poolType, ULONG pinId,
                                         DMUS_STREAM_TYPE streamType, PKSDATAFORMAT pDataFormat,
                                         PSERVICEGROUP* ppServiceGroup, PAllocatorMXF pAllocatorMXF,
                                         PMASTERCLOCK pMasterClock, PULONGLONG pSchedulePreFetch) override;

    // Gives back the port and the service group that Init took, for a port
    // that could not be registered after Init succeeded: the port holds the
    // miniport and the miniport its port, and neither would ever go
    // otherwise. PASSIVE_LEVEL.
    void disconnectPort();

    USBMidiAdapterBase* mpAdapter;   // the device's adapter; counted
    PSERVICEGROUP mpServiceGroup;    // null until Init
    PPORTDMUS mpPort;                // counted; null until Init
    volatile LONG mRenderStreams;    // live render streams made here
    volatile LONG mCaptureStreams;   // live capture streams made here
    ULONG mPortIndex;                // 0-based port (cable) index
    LONG mCableOffset;               // added to mPortIndex for the cable of outgoing packets
};
