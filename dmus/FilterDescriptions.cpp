// Tables only. Every table is constexpr, so the compiler proves that the
// driver image holds them ready-made and no constructor runs at load.
#include "dmus/FilterDescriptions.h"

namespace {

// ---------------------------------------------------------------------------
// Data ranges: MIDI bytes and DirectMusic events on the pins applications
// open, the MIDI bus on the bridge pins that stand for the device's ports.

constexpr KSDATARANGE_MUSIC DataRangeMidi = {
    {{
        sizeof(KSDATARANGE_MUSIC),
        0, // Flags
        0, // SampleSize
        0, // Reserved
        {STATICGUIDOF(KSDATAFORMAT_TYPE_MUSIC)},
        {STATICGUIDOF(KSDATAFORMAT_SUBTYPE_MIDI)},
        {STATICGUIDOF(KSDATAFORMAT_SPECIFIER_NONE)},
    }},
    {STATICGUIDOF(KSMUSIC_TECHNOLOGY_PORT)},
    0,      // Channels
    0,      // Notes
    0xFFFF, // ChannelMask
};

constexpr KSDATARANGE_MUSIC DataRangeDMusic = {
    {{
        sizeof(KSDATARANGE_MUSIC),
        0, // Flags
        0, // SampleSize
        0, // Reserved
        {STATICGUIDOF(KSDATAFORMAT_TYPE_MUSIC)},
        {STATICGUIDOF(KSDATAFORMAT_SUBTYPE_DIRECTMUSIC)},
        {STATICGUIDOF(KSDATAFORMAT_SPECIFIER_NONE)},
    }},
    {STATICGUIDOF(KSMUSIC_TECHNOLOGY_PORT)},
    0,      // Channels
    0,      // Notes
    0xFFFF, // ChannelMask
};

constexpr KSDATARANGE DataRangeBridge = {{
    sizeof(KSDATARANGE),
    0, // Flags
    0, // SampleSize
    0, // Reserved
    {STATICGUIDOF(KSDATAFORMAT_TYPE_MUSIC)},
    {STATICGUIDOF(KSDATAFORMAT_SUBTYPE_MIDI_BUS)},
    {STATICGUIDOF(KSDATAFORMAT_SPECIFIER_NONE)},
}};

// The pin descriptor's range list holds pointers to non-const ranges; the
// port only reads them.
constexpr PKSDATARANGE PinDataRangesMidi[] = {
    const_cast<PKSDATARANGE>(&DataRangeMidi.DataRange),
};
constexpr PKSDATARANGE PinDataRangesDMusic[] = {
    const_cast<PKSDATARANGE>(&DataRangeDMusic.DataRange),
};
constexpr PKSDATARANGE PinDataRangesBridge[] = {
    const_cast<PKSDATARANGE>(&DataRangeBridge),
};
constexpr PKSDATARANGE PinDataRangesCapture[] = {
    const_cast<PKSDATARANGE>(&DataRangeMidi.DataRange),
    const_cast<PKSDATARANGE>(&DataRangeDMusic.DataRange),
};

// ---------------------------------------------------------------------------
// Pin kinds. Bridge pins are never opened: they only tell the system where
// the filter meets the hardware.

constexpr PCPIN_DESCRIPTOR PinMidiRender = {
    16, 16, 0, // MaxGlobalInstanceCount, MaxFilterInstanceCount, MinFilterInstanceCount
    nullptr,   // AutomationTable
    {
        0, nullptr, // Interfaces
        0, nullptr, // Mediums
        ARRAYSIZE(PinDataRangesMidi), PinDataRangesMidi,
        KSPIN_DATAFLOW_IN,
        KSPIN_COMMUNICATION_SINK,
        &KSCATEGORY_AUDIO,
        &KSAUDFNAME_MIDI,
        {0}, // Reserved
    },
};

constexpr PCPIN_DESCRIPTOR PinDMusicRender = {
    16, 16, 0,
    nullptr,
    {
        0, nullptr,
        0, nullptr,
        ARRAYSIZE(PinDataRangesDMusic), PinDataRangesDMusic,
        KSPIN_DATAFLOW_IN,
        KSPIN_COMMUNICATION_SINK,
        &KSCATEGORY_AUDIO,
        &KSAUDFNAME_DMUSIC_MPU_OUT,
        {0},
    },
};

constexpr PCPIN_DESCRIPTOR PinBridgeOut = {
    0, 0, 0,
    nullptr,
    {
        0, nullptr,
        0, nullptr,
        ARRAYSIZE(PinDataRangesBridge), PinDataRangesBridge,
        KSPIN_DATAFLOW_OUT,
        KSPIN_COMMUNICATION_NONE,
        &KSCATEGORY_AUDIO,
        nullptr, // Name
        {0},
    },
};

constexpr PCPIN_DESCRIPTOR PinBridgeIn = {
    0, 0, 0,
    nullptr,
    {
        0, nullptr,
        0, nullptr,
        ARRAYSIZE(PinDataRangesBridge), PinDataRangesBridge,
        KSPIN_DATAFLOW_IN,
        KSPIN_COMMUNICATION_NONE,
        &KSCATEGORY_AUDIO,
        nullptr,
        {0},
    },
};

constexpr PCPIN_DESCRIPTOR PinCapture = {
    16, 16, 0,
    nullptr,
    {
        0, nullptr,
        0, nullptr,
        ARRAYSIZE(PinDataRangesCapture), PinDataRangesCapture,
        KSPIN_DATAFLOW_OUT,
        KSPIN_COMMUNICATION_SINK,
        &KSCATEGORY_AUDIO,
        &KSAUDFNAME_DMUSIC_MPU_IN,
        {0},
    },
};

constexpr PCPIN_DESCRIPTOR PinsBoth[] = {PinMidiRender, PinDMusicRender, PinBridgeOut, PinBridgeIn, PinCapture};
constexpr PCPIN_DESCRIPTOR PinsRender[] = {PinMidiRender, PinDMusicRender, PinBridgeOut};
constexpr PCPIN_DESCRIPTOR PinsCapture[] = {PinBridgeIn, PinCapture};

// ---------------------------------------------------------------------------
// The two synthesizer nodes, each with an automation table of its own that
// names the synthesizer properties; the port answers them itself.

constexpr PCPROPERTY_ITEM SynthProperties[] = {
    {&KSPROPSETID_Synth, KSPROPERTY_SYNTH_PORTPARAMETERS,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, nullptr},
    {&KSPROPSETID_Synth, KSPROPERTY_SYNTH_CHANNELGROUPS,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, nullptr},
    {&KSPROPSETID_Synth, KSPROPERTY_SYNTH_VOICEPRIORITY,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, nullptr},
    {&KSPROPSETID_Synth, KSPROPERTY_SYNTH_RUNNINGSTATS,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, nullptr},
};

constexpr PCAUTOMATION_TABLE AutomationSynth0 = {
    sizeof(PCPROPERTY_ITEM), ARRAYSIZE(SynthProperties), SynthProperties,
    0, 0, nullptr, // methods
    0, 0, nullptr, // events
    0,             // Reserved
};

constexpr PCAUTOMATION_TABLE AutomationSynth1 = {
    sizeof(PCPROPERTY_ITEM), ARRAYSIZE(SynthProperties), SynthProperties,
    0, 0, nullptr,
    0, 0, nullptr,
    0,
};

constexpr PCNODE_DESCRIPTOR Nodes[] = {
    {0, &AutomationSynth0, &KSNODETYPE_SYNTHESIZER, nullptr},
    {0, &AutomationSynth1, &KSNODETYPE_SYNTHESIZER, nullptr},
};

// ---------------------------------------------------------------------------
// Connections: (FromNode, FromNodePin) to (ToNode, ToNodePin). A synthesizer
// node takes its input on pin 1 and gives its output on pin 0.

constexpr PCCONNECTION_DESCRIPTOR ConnectionsBoth[] = {
    {PCFILTER_NODE, 0, PCFILTER_NODE, 2}, // MIDI render to bridge out
    {PCFILTER_NODE, 1, 0, 1},             // DirectMusic render into synthesizer 0
    {0, 0, PCFILTER_NODE, 2},             // synthesizer 0 to bridge out
    {PCFILTER_NODE, 3, 1, 1},             // bridge in into synthesizer 1
    {1, 0, PCFILTER_NODE, 4},             // synthesizer 1 to capture
};

constexpr PCCONNECTION_DESCRIPTOR ConnectionsRender[] = {
    {PCFILTER_NODE, 0, PCFILTER_NODE, 2},
    {PCFILTER_NODE, 1, 0, 1},
    {0, 0, PCFILTER_NODE, 2},
};

constexpr PCCONNECTION_DESCRIPTOR ConnectionsCapture[] = {
    {PCFILTER_NODE, 0, 1, 1},
    {1, 0, PCFILTER_NODE, 1},
};

constexpr GUID CategoriesBoth[] = {
    {STATICGUIDOF(KSCATEGORY_AUDIO)},
    {STATICGUIDOF(KSCATEGORY_RENDER)},
    {STATICGUIDOF(KSCATEGORY_CAPTURE)},
};
constexpr GUID CategoriesRender[] = {
    {STATICGUIDOF(KSCATEGORY_AUDIO)},
    {STATICGUIDOF(KSCATEGORY_RENDER)},
};
constexpr GUID CategoriesCapture[] = {
    {STATICGUIDOF(KSCATEGORY_AUDIO)},
    {STATICGUIDOF(KSCATEGORY_CAPTURE)},
};

} // namespace

// ---------------------------------------------------------------------------
// The filters.

constexpr PCFILTER_DESCRIPTOR FilterDescriptionBoth = {
    0,       // Version
    nullptr, // AutomationTable
    sizeof(PCPIN_DESCRIPTOR), ARRAYSIZE(PinsBoth), PinsBoth,
    sizeof(PCNODE_DESCRIPTOR), ARRAYSIZE(Nodes), Nodes,
    ARRAYSIZE(ConnectionsBoth), ConnectionsBoth,
    ARRAYSIZE(CategoriesBoth), CategoriesBoth,
};

constexpr PCFILTER_DESCRIPTOR FilterDescriptionRender = {
    0,
    nullptr,
    sizeof(PCPIN_DESCRIPTOR), ARRAYSIZE(PinsRender), PinsRender,
    sizeof(PCNODE_DESCRIPTOR), ARRAYSIZE(Nodes), Nodes,
    ARRAYSIZE(ConnectionsRender), ConnectionsRender,
    ARRAYSIZE(CategoriesRender), CategoriesRender,
};

constexpr PCFILTER_DESCRIPTOR FilterDescriptionCapture = {
    0,
    nullptr,
    sizeof(PCPIN_DESCRIPTOR), ARRAYSIZE(PinsCapture), PinsCapture,
    sizeof(PCNODE_DESCRIPTOR), ARRAYSIZE(Nodes), Nodes,
    ARRAYSIZE(ConnectionsCapture), ConnectionsCapture,
    ARRAYSIZE(CategoriesCapture), CategoriesCapture,
};
