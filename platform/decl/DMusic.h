// The DirectMusic port: its kernel event, the stream (IMXF) and allocator
// interfaces, the master clock, the DirectMusic port and miniport, and the
// identifiers of the DirectMusic formats, pin names and synthesizer
// properties.
#pragma once

#include "platform/decl/Types.h"
#include "platform/decl/Ex.h"
#include "platform/decl/Ks.h"
#include "platform/decl/PortCls.h"

// ---------------------------------------------------------------------------
// DirectMusic kernel events. An event carries up to eight bytes in place
// (uData.abData); a longer one points at its data (uData.pbData). A package
// event carries no data of its own but a chain of events (uData.pPackageEvt).
// Events of a chain are linked through pNextEvt; the chain ends at null.

typedef struct _DMUS_KERNEL_EVENT {
    BYTE bReserved;
    BYTE cbStruct;
    USHORT cbEvent;
    USHORT usChannelGroup;
    USHORT usFlags;
    REFERENCE_TIME ullPresTime100ns;
    ULONGLONG ullBytePosition;
    struct _DMUS_KERNEL_EVENT* pNextEvt;
    union {
        BYTE abData[sizeof(PBYTE)];
        PBYTE pbData;
        struct _DMUS_KERNEL_EVENT* pPackageEvt;
    } uData;
} DMUS_KERNEL_EVENT, *PDMUS_KERNEL_EVENT;

static_assert(sizeof(DMUS_KERNEL_EVENT) == 40, "x64 layout");
static_assert(offsetof(DMUS_KERNEL_EVENT, cbStruct) == 1, "x64 layout");
static_assert(offsetof(DMUS_KERNEL_EVENT, cbEvent) == 2, "x64 layout");
static_assert(offsetof(DMUS_KERNEL_EVENT, usChannelGroup) == 4, "x64 layout");
static_assert(offsetof(DMUS_KERNEL_EVENT, usFlags) == 6, "x64 layout");
static_assert(offsetof(DMUS_KERNEL_EVENT, ullPresTime100ns) == 8, "x64 layout");
static_assert(offsetof(DMUS_KERNEL_EVENT, ullBytePosition) == 16, "x64 layout");
static_assert(offsetof(DMUS_KERNEL_EVENT, pNextEvt) == 24, "x64 layout");
static_assert(offsetof(DMUS_KERNEL_EVENT, uData) == 32, "x64 layout");
static_assert(sizeof(((DMUS_KERNEL_EVENT*)nullptr)->uData.abData) == 8, "x64 layout");

#define DMUS_KEF_EVENT_COMPLETE 0x0000
#define DMUS_KEF_EVENT_INCOMPLETE 0x0001
#define DMUS_KEF_PACKAGE_EVENT 0x0002

// Where an event's data lies, and what kind of event it is.
#define SHORT_EVT(evt) ((evt)->cbEvent <= sizeof(PBYTE))
#define PACKAGE_EVT(evt) ((evt)->usFlags & DMUS_KEF_PACKAGE_EVENT)
#define INCOMPLETE_EVT(evt) ((evt)->usFlags & DMUS_KEF_EVENT_INCOMPLETE)
#define COMPLETE_EVT(evt) (((evt)->usFlags & DMUS_KEF_EVENT_INCOMPLETE) == 0)

typedef enum {
    DMUS_STREAM_MIDI_INVALID = -1,
    DMUS_STREAM_MIDI_RENDER = 0,
    DMUS_STREAM_MIDI_CAPTURE,
    DMUS_STREAM_WAVE_SINK
} DMUS_STREAM_TYPE;

// ---------------------------------------------------------------------------
// Interface and class identifiers, defined by the platform.

extern "C" {

extern const GUID IID_IMXF;
extern const GUID IID_IAllocatorMXF;
extern const GUID IID_IPortDMus;
extern const GUID IID_IMiniportDMus;
extern const GUID CLSID_PortDMus;

} // extern "C"

// ---------------------------------------------------------------------------
// The master clock: the port's time in 100 ns units.

struct DECLSPEC_NOVTABLE IMasterClock : IUnknown {
    virtual NTSTATUS STDMETHODCALLTYPE GetTime(REFERENCE_TIME* pTime) = 0;

protected:
    ~IMasterClock() = default;
};
typedef IMasterClock* PMASTERCLOCK;

// ---------------------------------------------------------------------------
// A stream of DirectMusic events. PutMessage hands over a chain of events;
// whoever receives them owns them and must pass them on or give them back to
// the allocator. A capture stream sends its events to the sink connected
// with ConnectOutput.

struct IMXF;
typedef IMXF* PMXF;

struct DECLSPEC_NOVTABLE IMXF : IUnknown {
    virtual NTSTATUS STDMETHODCALLTYPE SetState(KSSTATE State) = 0;
    virtual NTSTATUS STDMETHODCALLTYPE PutMessage(PDMUS_KERNEL_EVENT pDMKEvt) = 0;
    virtual NTSTATUS STDMETHODCALLTYPE ConnectOutput(PMXF sinkMXF) = 0;
    virtual NTSTATUS STDMETHODCALLTYPE DisconnectOutput(PMXF sinkMXF) = 0;

protected:
    ~IMXF() = default;
};

// The port's pool of events: GetMessage hands one out, PutMessage (of IMXF)
// takes a chain back, and the buffer operations lend data buffers for events
// longer than eight bytes.
struct DECLSPEC_NOVTABLE IAllocatorMXF : IMXF {
    virtual NTSTATUS STDMETHODCALLTYPE GetMessage(PDMUS_KERNEL_EVENT* ppDMKEvt) = 0;
    virtual USHORT STDMETHODCALLTYPE GetBufferSize() = 0;
    virtual NTSTATUS STDMETHODCALLTYPE GetBuffer(PBYTE* ppBuffer) = 0;
    virtual NTSTATUS STDMETHODCALLTYPE PutBuffer(PBYTE pBuffer) = 0;

protected:
    ~IAllocatorMXF() = default;
};
typedef IAllocatorMXF* PAllocatorMXF;

// ---------------------------------------------------------------------------
// The DirectMusic port and miniport.

struct DECLSPEC_NOVTABLE IPortDMus : IPort {
    // Asks the port to service the group's streams (from a DPC): for a capture
    // stream that means calling its PutMessage.
    virtual void STDMETHODCALLTYPE Notify(PSERVICEGROUP ServiceGroup) = 0;
    virtual void STDMETHODCALLTYPE RegisterServiceGroup(PSERVICEGROUP ServiceGroup) = 0;

protected:
    ~IPortDMus() = default;
};
typedef IPortDMus* PPORTDMUS;

struct DECLSPEC_NOVTABLE IMiniportDMus : IMiniport {
    virtual NTSTATUS STDMETHODCALLTYPE Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTDMUS Port,
                                            PSERVICEGROUP* ServiceGroup) = 0;
    virtual void STDMETHODCALLTYPE Service() = 0;
    virtual NTSTATUS STDMETHODCALLTYPE NewStream(PMXF* MXF, PUNKNOWN OuterUnknown, POOL_TYPE PoolType, ULONG PinID,
                                                 DMUS_STREAM_TYPE StreamType, PKSDATAFORMAT DataFormat,
                                                 PSERVICEGROUP* ServiceGroup, PAllocatorMXF AllocatorMXF,
                                                 PMASTERCLOCK MasterClock, PULONGLONG SchedulePreFetch) = 0;

protected:
    ~IMiniportDMus() = default;
};
typedef IMiniportDMus* PMINIPORTDMUS;

// ---------------------------------------------------------------------------
// DirectMusic formats, pin names and the synthesizer property set.

#define STATIC_KSDATAFORMAT_SUBTYPE_DIRECTMUSIC \
    0x1A82F8BC, 0x3F8B, 0x11D2, { 0xB7, 0x74, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1 }
#define STATIC_KSAUDFNAME_DMUSIC_MPU_OUT \
    0xA4DF0EB5, 0xBAC9, 0x11D2, { 0xB7, 0xA8, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1 }
#define STATIC_KSAUDFNAME_DMUSIC_MPU_IN \
    0xB2EC0A7D, 0xBAC9, 0x11D2, { 0xB7, 0xA8, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1 }
#define STATIC_KSPROPSETID_Synth \
    0xFEDFAE25, 0xE46E, 0x11D1, { 0xAA, 0xCE, 0x00, 0x00, 0xF8, 0x75, 0xAC, 0x12 }

extern "C" {

extern const GUID KSDATAFORMAT_SUBTYPE_DIRECTMUSIC;
extern const GUID KSAUDFNAME_DMUSIC_MPU_OUT;
extern const GUID KSAUDFNAME_DMUSIC_MPU_IN;
extern const GUID KSPROPSETID_Synth;

} // extern "C"

#define KSPROPERTY_SYNTH_PORTPARAMETERS 2
#define KSPROPERTY_SYNTH_CHANNELGROUPS 3
#define KSPROPERTY_SYNTH_VOICEPRIORITY 4
#define KSPROPERTY_SYNTH_RUNNINGSTATS 6
