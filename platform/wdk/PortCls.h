// The Windows side of platform/PortCls.h: the port-class, kernel-streaming
// and DirectMusic headers of the mingw-w64 DDK, with what they expect to
// find declared before them.
#pragma once

#include "platform/wdk/Kernel.h"

// portcls.h names these two real-time audio structures in method signatures
// of interfaces this driver does not use, and no header defines them.
struct KSRTAUDIO_HWLATENCY;
struct KSRTAUDIO_HWREGISTER;

#include <portcls.h>
#include <ksmedia.h>
// DMUS_KERNEL_EVENT, IMXF, IAllocatorMXF, IPortDMus and IMiniportDMus.
#include <dmusicks.h>

// Names of the DirectMusic kit that mingw-w64's headers leave out. The
// identifiers are declared here with their static forms for tables; their
// storage, with that of every other identifier the driver uses, is in
// platform/wdk/Guids.cpp.
#define STATIC_IID_IMXF 0xC096DF9E, 0xFB09, 0x11D1, 0x81, 0xB0, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1
extern "C" const GUID IID_IMXF;

#define STATIC_KSDATAFORMAT_SUBTYPE_DIRECTMUSIC \
    0x1A82F8BC, 0x3F8B, 0x11D2, 0xB7, 0x74, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1
extern "C" const GUID KSDATAFORMAT_SUBTYPE_DIRECTMUSIC;

#define STATIC_KSAUDFNAME_DMUSIC_MPU_OUT \
    0xA4DF0EB5, 0xBAC9, 0x11D2, 0xB7, 0xA8, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1
extern "C" const GUID KSAUDFNAME_DMUSIC_MPU_OUT;

#define STATIC_KSAUDFNAME_DMUSIC_MPU_IN \
    0xB2EC0A7D, 0xBAC9, 0x11D2, 0xB7, 0xA8, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1
extern "C" const GUID KSAUDFNAME_DMUSIC_MPU_IN;

#define STATIC_KSPROPSETID_Synth \
    0xFEDFAE25, 0xE46E, 0x11D1, 0xAA, 0xCE, 0x00, 0x00, 0xF8, 0x75, 0xAC, 0x12
extern "C" const GUID KSPROPSETID_Synth;

// The synthesizer properties of the DirectMusic kit, in the set above.
#define KSPROPERTY_SYNTH_PORTPARAMETERS 2
#define KSPROPERTY_SYNTH_CHANNELGROUPS 3
#define KSPROPERTY_SYNTH_VOICEPRIORITY 4
#define KSPROPERTY_SYNTH_RUNNINGSTATS 6

// The flags of a DirectMusic kernel event, and the kit's tests on them: where
// an event's data lies (in place up to the size of a pointer) and whether it
// is a package of other events or a part of a longer message.
#define DMUS_KEF_EVENT_COMPLETE 0x0000
#define DMUS_KEF_EVENT_INCOMPLETE 0x0001
#define DMUS_KEF_PACKAGE_EVENT 0x0002
#define SHORT_EVT(evt) ((evt)->cbEvent <= sizeof(PBYTE))
#define PACKAGE_EVT(evt) ((evt)->usFlags & DMUS_KEF_PACKAGE_EVENT)
#define INCOMPLETE_EVT(evt) ((evt)->usFlags & DMUS_KEF_EVENT_INCOMPLETE)
#define COMPLETE_EVT(evt) (((evt)->usFlags & DMUS_KEF_EVENT_INCOMPLETE) == 0)

// mingw-w64's portcls.h misspells the pointer type as PPCCONNECTIONDESCRIPTOR.
typedef PCCONNECTION_DESCRIPTOR* PPCCONNECTION_DESCRIPTOR;
