// Kernel streaming: the identifiers, data formats and pin descriptors that a
// filter description is built from, and the stream states.
//
// Identifiers come in two forms, as on the platform. `STATIC_<name>` is the
// bare initializer list of the GUID, so a static table can hold a GUID by
// value as a constant initializer (`{ STATICGUIDOF(KSCATEGORY_AUDIO) }`)
// without a static constructor. `<name>` itself is a const GUID object,
// declared here and defined by the platform (in the simulation by
// sim/portcls/Guids.cpp), for the fields that hold a pointer to a GUID. Our
// STATIC_ lists brace the last eight bytes, which the platform's do not; both
// initialize the same GUID, and the braces keep clang's -Wmissing-braces quiet.
#pragma once

#include "platform/decl/Types.h"

#define STATICGUIDOF(guid) STATIC_##guid

// A 100 ns time, as the DirectMusic port and its master clock count it.
typedef LONGLONG REFERENCE_TIME;

// ---------------------------------------------------------------------------
// Stream states, entered in this order on the way to RUN and back.

typedef enum {
    KSSTATE_STOP,
    KSSTATE_ACQUIRE,
    KSSTATE_PAUSE,
    KSSTATE_RUN
} KSSTATE, *PKSSTATE;

static_assert(sizeof(KSSTATE) == 4, "x64 layout");

// ---------------------------------------------------------------------------
// Property, method and event identifiers: a set and an id within it.

typedef struct {
    union {
        struct {
            GUID Set;
            ULONG Id;
            ULONG Flags;
        };
        LONGLONG Alignment;
    };
} KSIDENTIFIER, *PKSIDENTIFIER;

typedef KSIDENTIFIER KSPROPERTY, *PKSPROPERTY, KSMETHOD, *PKSMETHOD, KSEVENT, *PKSEVENT;

static_assert(sizeof(KSIDENTIFIER) == 24, "x64 layout");
static_assert(offsetof(KSIDENTIFIER, Id) == 16, "x64 layout");
static_assert(offsetof(KSIDENTIFIER, Flags) == 20, "x64 layout");

#define KSPROPERTY_TYPE_GET 0x00000001
#define KSPROPERTY_TYPE_SET 0x00000002
#define KSPROPERTY_TYPE_BASICSUPPORT 0x00000200

// The node number that stands for the filter itself rather than one of its
// nodes, in connections and node-addressed requests.
#define KSFILTER_NODE ((ULONG)-1)

// ---------------------------------------------------------------------------
// Pin interfaces and mediums: a pin that lists none gets the standard ones.

typedef KSIDENTIFIER KSPIN_INTERFACE, *PKSPIN_INTERFACE;
typedef KSIDENTIFIER KSPIN_MEDIUM, *PKSPIN_MEDIUM;

#define STATIC_KSINTERFACESETID_Standard \
    0x1A8766A0, 0x62CE, 0x11CF, { 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00 }
#define STATIC_KSMEDIUMSETID_Standard \
    0x4747B320, 0x62CE, 0x11CF, { 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00 }

typedef enum {
    KSINTERFACE_STANDARD_STREAMING,
    KSINTERFACE_STANDARD_LOOPED_STREAMING,
    KSINTERFACE_STANDARD_CONTROL
} KSINTERFACE_STANDARD;

#define KSMEDIUM_TYPE_ANYINSTANCE 0
#define KSMEDIUM_STANDARD_DEVIO KSMEDIUM_TYPE_ANYINSTANCE

typedef enum {
    KSPIN_DATAFLOW_IN = 1,
    KSPIN_DATAFLOW_OUT
} KSPIN_DATAFLOW, *PKSPIN_DATAFLOW;

typedef enum {
    KSPIN_COMMUNICATION_NONE,
    KSPIN_COMMUNICATION_SINK,
    KSPIN_COMMUNICATION_SOURCE,
    KSPIN_COMMUNICATION_BOTH,
    KSPIN_COMMUNICATION_BRIDGE
} KSPIN_COMMUNICATION, *PKSPIN_COMMUNICATION;

// ---------------------------------------------------------------------------
// Data formats and ranges. A range of a particular kind (music, here) starts
// with this header and gives its full size in FormatSize.

typedef union {
    struct {
        ULONG FormatSize;
        ULONG Flags;
        ULONG SampleSize;
        ULONG Reserved;
        GUID MajorFormat;
        GUID SubFormat;
        GUID Specifier;
    };
    LONGLONG Alignment;
} KSDATAFORMAT, *PKSDATAFORMAT, KSDATARANGE, *PKSDATARANGE;

static_assert(sizeof(KSDATARANGE) == 64, "x64 layout");
static_assert(offsetof(KSDATARANGE, MajorFormat) == 16, "x64 layout");
static_assert(offsetof(KSDATARANGE, SubFormat) == 32, "x64 layout");
static_assert(offsetof(KSDATARANGE, Specifier) == 48, "x64 layout");

typedef struct {
    KSDATARANGE DataRange;
    GUID Technology;
    ULONG Channels;
    ULONG Notes;
    ULONG ChannelMask;
} KSDATARANGE_MUSIC, *PKSDATARANGE_MUSIC;

static_assert(sizeof(KSDATARANGE_MUSIC) == 96, "x64 layout");
static_assert(offsetof(KSDATARANGE_MUSIC, Technology) == 64, "x64 layout");
static_assert(offsetof(KSDATARANGE_MUSIC, Channels) == 80, "x64 layout");
static_assert(offsetof(KSDATARANGE_MUSIC, Notes) == 84, "x64 layout");
static_assert(offsetof(KSDATARANGE_MUSIC, ChannelMask) == 88, "x64 layout");

// ---------------------------------------------------------------------------
// A pin kind of a filter.

typedef struct {
    ULONG InterfacesCount;
    const KSPIN_INTERFACE* Interfaces;
    ULONG MediumsCount;
    const KSPIN_MEDIUM* Mediums;
    ULONG DataRangesCount;
    const PKSDATARANGE* DataRanges;
    KSPIN_DATAFLOW DataFlow;
    KSPIN_COMMUNICATION Communication;
    const GUID* Category;
    const GUID* Name;
    union {
        LONGLONG Reserved;
        struct {
            ULONG ConstrainedDataRangesCount;
            PKSDATARANGE* ConstrainedDataRanges;
        };
    };
} KSPIN_DESCRIPTOR, *PKSPIN_DESCRIPTOR;
typedef const KSPIN_DESCRIPTOR* PCKSPIN_DESCRIPTOR;

static_assert(sizeof(KSPIN_DESCRIPTOR) == 88, "x64 layout");
static_assert(offsetof(KSPIN_DESCRIPTOR, Interfaces) == 8, "x64 layout");
static_assert(offsetof(KSPIN_DESCRIPTOR, MediumsCount) == 16, "x64 layout");
static_assert(offsetof(KSPIN_DESCRIPTOR, Mediums) == 24, "x64 layout");
static_assert(offsetof(KSPIN_DESCRIPTOR, DataRangesCount) == 32, "x64 layout");
static_assert(offsetof(KSPIN_DESCRIPTOR, DataRanges) == 40, "x64 layout");
static_assert(offsetof(KSPIN_DESCRIPTOR, DataFlow) == 48, "x64 layout");
static_assert(offsetof(KSPIN_DESCRIPTOR, Communication) == 52, "x64 layout");
static_assert(offsetof(KSPIN_DESCRIPTOR, Category) == 56, "x64 layout");
static_assert(offsetof(KSPIN_DESCRIPTOR, Name) == 64, "x64 layout");
static_assert(offsetof(KSPIN_DESCRIPTOR, Reserved) == 72, "x64 layout");
static_assert(offsetof(KSPIN_DESCRIPTOR, ConstrainedDataRanges) == 80, "x64 layout");

// ---------------------------------------------------------------------------
// Identifiers of kernel streaming and of its audio and music formats.

#define STATIC_KSDATAFORMAT_SPECIFIER_NONE \
    0x0F6417D6, 0xC318, 0x11D0, { 0xA4, 0x3F, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96 }
#define STATIC_KSDATAFORMAT_TYPE_MUSIC \
    0xE725D360, 0x62CC, 0x11CF, { 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00 }
#define STATIC_KSDATAFORMAT_SUBTYPE_MIDI \
    0x1D262760, 0xE957, 0x11CF, { 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00 }
#define STATIC_KSDATAFORMAT_SUBTYPE_MIDI_BUS \
    0x2CA15FA0, 0x6CFE, 0x11CF, { 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00 }
#define STATIC_KSMUSIC_TECHNOLOGY_PORT \
    0x86C92E60, 0x62E8, 0x11CF, { 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00 }
#define STATIC_KSCATEGORY_AUDIO \
    0x6994AD04, 0x93EF, 0x11D0, { 0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96 }
#define STATIC_KSCATEGORY_RENDER \
    0x65E8773E, 0x8F56, 0x11D0, { 0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96 }
#define STATIC_KSCATEGORY_CAPTURE \
    0x65E8773D, 0x8F56, 0x11D0, { 0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96 }
#define STATIC_KSAUDFNAME_MIDI \
    0x185FEDF8, 0x9905, 0x11D1, { 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3 }
#define STATIC_KSNODETYPE_SYNTHESIZER \
    0xDFF220F3, 0xF70F, 0x11D0, { 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96 }

extern "C" {

extern const GUID KSINTERFACESETID_Standard;
extern const GUID KSMEDIUMSETID_Standard;
extern const GUID KSDATAFORMAT_SPECIFIER_NONE;
extern const GUID KSDATAFORMAT_TYPE_MUSIC;
extern const GUID KSDATAFORMAT_SUBTYPE_MIDI;
extern const GUID KSDATAFORMAT_SUBTYPE_MIDI_BUS;
extern const GUID KSMUSIC_TECHNOLOGY_PORT;
extern const GUID KSCATEGORY_AUDIO;
extern const GUID KSCATEGORY_RENDER;
extern const GUID KSCATEGORY_CAPTURE;
extern const GUID KSAUDFNAME_MIDI;
extern const GUID KSNODETYPE_SYNTHESIZER;

} // extern "C"
