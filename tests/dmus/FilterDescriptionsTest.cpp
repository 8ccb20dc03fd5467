// The three filter descriptions, compared field by field with the filter
// layout of a DirectMusic MIDI port written out here as expected tables:
// data ranges, pin kinds, pin order, nodes with their synthesizer
// properties, connections and categories, each in order. The descriptions
// are read the way the port reads them, through the filter descriptor's
// pointers and counts, and a data range is read at the size its FormatSize
// claims. Identifiers are expected as the text of their registered values,
// so a wrong byte in a declaration shows as well as a wrong table entry.
#include "dmus/FilterDescriptions.h"

#include "support/GuidText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using txq7test::guidText;

// The expected tables spell this value out so that a changed header constant would show up as a
// mismatch. The last test uses PCFILTER_NODE for the same purpose.
constexpr ULONG F = 0xFFFFFFFF; // the filter's own pins

// The identifiers are compared as text, so case, braces and hyphens must match what guidText
// produces exactly.
constexpr const char* kTypeMusic = "{E725D360-62CC-11CF-A5D6-28DB04C10000}";
constexpr const char* kSubtypeMidi = "{1D262760-E957-11CF-A5D6-28DB04C10000}";
constexpr const char* kSubtypeDirectMusic = "{1A82F8BC-3F8B-11D2-B774-0060083316C1}";
constexpr const char* kSubtypeMidiBus = "{2CA15FA0-6CFE-11CF-A5D6-28DB04C10000}";
constexpr const char* kSpecifierNone = "{0F6417D6-C318-11D0-A43F-00A0C9223196}";
constexpr const char* kTechnologyPort = "{86C92E60-62E8-11CF-A5D6-28DB04C10000}";
constexpr const char* kCategoryAudio = "{6994AD04-93EF-11D0-A3CC-00A0C9223196}";
constexpr const char* kCategoryRender = "{65E8773E-8F56-11D0-A3B9-00A0C9223196}";
constexpr const char* kCategoryCapture = "{65E8773D-8F56-11D0-A3B9-00A0C9223196}";
constexpr const char* kNameMidi = "{185FEDF8-9905-11D1-95A9-00C04FB925D3}";
constexpr const char* kNameDMusicMpuOut = "{A4DF0EB5-BAC9-11D2-B7A8-0060083316C1}";
constexpr const char* kNameDMusicMpuIn = "{B2EC0A7D-BAC9-11D2-B7A8-0060083316C1}";
constexpr const char* kNodeTypeSynthesizer = "{DFF220F3-F70F-11D0-B917-00A0C9223196}";
constexpr const char* kPropertySetSynth = "{FEDFAE25-E46E-11D1-AACE-0000F875AC12}";
// Expected text for an identifier pointer that is not set. The bridge pins use it, as they carry a
// category but no name.
constexpr const char* kNone = "none";

// A size of 64 is a plain KSDATARANGE: four ULONGs and three GUIDs, 16 + 48 bytes. A size of 96 is
// a KSDATARANGE_MUSIC, which adds a technology GUID and three ULONGs, 64 + 16 + 12 = 92, rounded
// up to 96 by the structure's 8-byte alignment.
struct ExpectedRange {
    const char* name;
    ULONG formatSize;
    const char* majorFormat;
    const char* subFormat;
    const char* specifier;
    // When false, the four fields after it are placeholders that expectRange never compares, which
    // is why technology may then be null.
    bool music; // the music fields follow
    const char* technology;
    ULONG channels;
    ULONG notes;
    ULONG channelMask;
};

const ExpectedRange kDataRangeMidi = {
    "DataRangeMidi", 96, kTypeMusic, kSubtypeMidi, kSpecifierNone, true, kTechnologyPort, 0, 0, 0xFFFF};
// Differs from the MIDI range only in its subformat, so swapping the two in a pin's range list is
// caught by that one comparison.
const ExpectedRange kDataRangeDMusic = {
    "DataRangeDMusic", 96, kTypeMusic, kSubtypeDirectMusic, kSpecifierNone, true, kTechnologyPort, 0, 0, 0xFFFF};
const ExpectedRange kDataRangeBridge = {
    "DataRangeBridge", 64, kTypeMusic, kSubtypeMidiBus, kSpecifierNone, false, nullptr, 0, 0, 0};

// The data flow and communication are written as plain numbers. For the flow, 1 is into the filter
// and 2 is out of it; for the communication, 1 is a sink and 0 is none, which the bridge pins
// have.
struct ExpectedPin {
    const char* kind;
    ULONG maxGlobalInstances;
    ULONG maxFilterInstances;
    ULONG minFilterInstances;
    std::vector<const ExpectedRange*> ranges;
    ULONG dataFlow;
    ULONG communication;
    const char* category;
    const char* name;
};

const ExpectedPin kMidiRender = {"MIDI render", 16, 16, 0, {&kDataRangeMidi}, 1, 1, kCategoryAudio, kNameMidi};
const ExpectedPin kDMusicRender = {
    "DirectMusic render", 16, 16, 0, {&kDataRangeDMusic}, 1, 1, kCategoryAudio, kNameDMusicMpuOut};
// Instance counts of 0 mean that no client can open this pin; it stands for the hardware side of
// the filter. Seen from the filter, the outgoing bridge has flow 2 and the incoming one has flow
// 1.
const ExpectedPin kBridgeOut = {"bridge out", 0, 0, 0, {&kDataRangeBridge}, 2, 0, kCategoryAudio, kNone};
const ExpectedPin kBridgeIn = {"bridge in", 0, 0, 0, {&kDataRangeBridge}, 1, 0, kCategoryAudio, kNone};
// The one pin with two ranges. Their order is part of the expectation, since expectPin compares
// them index by index.
const ExpectedPin kCapture = {
    "capture", 16, 16, 0, {&kDataRangeMidi, &kDataRangeDMusic}, 2, 1, kCategoryAudio, kNameDMusicMpuIn};

struct ExpectedConnection {
    ULONG fromNode;
    ULONG fromNodePin;
    ULONG toNode;
    ULONG toNodePin;
};

// The position of a pin in the vector is its pin number, and the connections refer to pins by that
// number. Inserting or removing a pin therefore means renumbering the connections of the same
// filter.
struct ExpectedFilter {
    const char* name;
    const PCFILTER_DESCRIPTOR* pActual;
    std::vector<const ExpectedPin*> pins;
    std::vector<ExpectedConnection> connections;
    std::vector<const char*> categories;
};

// In the first filter, {F, 1, 0, 1} leads from filter pin 1, the DirectMusic render pin, to input
// 1 of node 0, and {0, 0, F, 2} leads from that node's output to the bridge out. The MIDI render
// pin goes straight to the bridge. The capture filter renumbers its pins from 0 but still uses
// node 1, so node 0 is listed there without a connection, as node 1 is in the render filter.
const ExpectedFilter kFilters[] = {
    {"FilterDescriptionBoth",
     &FilterDescriptionBoth,
     {&kMidiRender, &kDMusicRender, &kBridgeOut, &kBridgeIn, &kCapture},
     {{F, 0, F, 2}, {F, 1, 0, 1}, {0, 0, F, 2}, {F, 3, 1, 1}, {1, 0, F, 4}},
     {kCategoryAudio, kCategoryRender, kCategoryCapture}},
    {"FilterDescriptionRender",
     &FilterDescriptionRender,
     {&kMidiRender, &kDMusicRender, &kBridgeOut},
     {{F, 0, F, 2}, {F, 1, 0, 1}, {0, 0, F, 2}},
     {kCategoryAudio, kCategoryRender}},
    {"FilterDescriptionCapture",
     &FilterDescriptionCapture,
     {&kBridgeIn, &kCapture},
     {{F, 0, 1, 1}, {1, 0, F, 1}},
     {kCategoryAudio, kCategoryCapture}},
};

// The flags are compared whole: 0x201 combines basic support (0x200) with get (1), and 0x203 adds
// set (2), so an access right too many fails just like a missing one.
struct ExpectedProperty {
    ULONG id;
    ULONG flags;
};

// Port parameters, channel groups, voice priority (also settable), running
// statistics.
const ExpectedProperty kSynthProperties[] = {{2, 0x201}, {3, 0x201}, {4, 0x203}, {6, 0x201}};

// A failed ASSERT leaves only this helper, so the caller goes on with the next range. The trace
// names which expected range was being compared.
void expectRange(const KSDATARANGE* pRange, const ExpectedRange& expected) {
    SCOPED_TRACE(expected.name);
    ASSERT_NE(pRange, nullptr);
    EXPECT_EQ(pRange->FormatSize, expected.formatSize);
    EXPECT_EQ(pRange->Flags, 0u);
    EXPECT_EQ(pRange->SampleSize, 0u);
    EXPECT_EQ(pRange->Reserved, 0u);
    EXPECT_EQ(guidText(pRange->MajorFormat), expected.majorFormat);
    EXPECT_EQ(guidText(pRange->SubFormat), expected.subFormat);
    EXPECT_EQ(guidText(pRange->Specifier), expected.specifier);
    // The cast is made only if the range claims the full music size. A shorter range has already
    // failed the size comparison above, and reading on would go past the end of its object.
    if (expected.music && pRange->FormatSize == sizeof(KSDATARANGE_MUSIC)) {
        const KSDATARANGE_MUSIC* pMusic = reinterpret_cast<const KSDATARANGE_MUSIC*>(pRange);
        EXPECT_EQ(guidText(pMusic->Technology), expected.technology);
        EXPECT_EQ(pMusic->Channels, expected.channels);
        EXPECT_EQ(pMusic->Notes, expected.notes);
        EXPECT_EQ(pMusic->ChannelMask, expected.channelMask);
    }
}

void expectPin(const PCPIN_DESCRIPTOR& pin, const ExpectedPin& expected) {
    SCOPED_TRACE(expected.kind);
    EXPECT_EQ(pin.MaxGlobalInstanceCount, expected.maxGlobalInstances);
    EXPECT_EQ(pin.MaxFilterInstanceCount, expected.maxFilterInstances);
    EXPECT_EQ(pin.MinFilterInstanceCount, expected.minFilterInstances);
    EXPECT_EQ(pin.AutomationTable, nullptr);
    const KSPIN_DESCRIPTOR& ks = pin.KsPinDescriptor;
    EXPECT_EQ(ks.InterfacesCount, 0u);
    EXPECT_EQ(ks.Interfaces, nullptr);
    EXPECT_EQ(ks.MediumsCount, 0u);
    EXPECT_EQ(ks.Mediums, nullptr);
    EXPECT_EQ(static_cast<ULONG>(ks.DataFlow), expected.dataFlow);
    EXPECT_EQ(static_cast<ULONG>(ks.Communication), expected.communication);
    EXPECT_EQ(guidText(ks.Category), expected.category);
    EXPECT_EQ(guidText(ks.Name), expected.name);
    // This field shares its storage with the count of constrained data ranges, so zero also means
    // that the pin declares none.
    EXPECT_EQ(ks.Reserved, 0);
    // The count must match before the loop, because the loop runs over the expected ranges and
    // would otherwise index past a shorter actual table.
    ASSERT_EQ(ks.DataRangesCount, expected.ranges.size());
    ASSERT_NE(ks.DataRanges, nullptr);
    for (size_t i = 0; i < expected.ranges.size(); ++i) {
        SCOPED_TRACE("data range " + std::to_string(i));
        expectRange(ks.DataRanges[i], *expected.ranges[i]);
    }
}

void expectSynthesizerNode(const PCNODE_DESCRIPTOR& node) {
    EXPECT_EQ(node.Flags, 0u);
    EXPECT_EQ(guidText(node.Type), kNodeTypeSynthesizer);
    EXPECT_EQ(node.Name, nullptr);
    const PCAUTOMATION_TABLE* pTable = node.AutomationTable;
    ASSERT_NE(pTable, nullptr);
    // This is the size of a PCPROPERTY_ITEM with 64-bit pointers: set pointer 8, id 4, flags 4,
    // handler 8. A 32-bit build would give another value.
    EXPECT_EQ(pTable->PropertyItemSize, 24u);
    EXPECT_EQ(pTable->MethodItemSize, 0u);
    EXPECT_EQ(pTable->MethodCount, 0u);
    EXPECT_EQ(pTable->Methods, nullptr);
    EXPECT_EQ(pTable->EventItemSize, 0u);
    EXPECT_EQ(pTable->EventCount, 0u);
    EXPECT_EQ(pTable->Events, nullptr);
    EXPECT_EQ(pTable->Reserved, 0u);
    ASSERT_EQ(pTable->PropertyCount, ARRAYSIZE(kSynthProperties));
    ASSERT_NE(pTable->Properties, nullptr);
    for (size_t i = 0; i < ARRAYSIZE(kSynthProperties); ++i) {
        SCOPED_TRACE("property " + std::to_string(i));
        const PCPROPERTY_ITEM& item = pTable->Properties[i];
        EXPECT_EQ(guidText(item.Set), kPropertySetSynth);
        EXPECT_EQ(item.Id, kSynthProperties[i].id);
        EXPECT_EQ(item.Flags, kSynthProperties[i].flags);
        EXPECT_EQ(item.Handler, nullptr);
    }
}

TEST(FilterDescriptions, HeadersOfAllThreeFiltersAreThePortClassLayout) {
    for (const ExpectedFilter& expected : kFilters) {
        SCOPED_TRACE(expected.name);
        const PCFILTER_DESCRIPTOR& filter = *expected.pActual;
        EXPECT_EQ(filter.Version, 0u);
        EXPECT_EQ(filter.AutomationTable, nullptr);
        // The port steps through the pin and node tables by these sizes, whereas the tests index
        // typed arrays and would not notice a wrong one. Both numbers hold for 64-bit pointers; a
        // node descriptor, for instance, is 4 bytes of flags padded to 8 plus three pointers, 32
        // in all.
        EXPECT_EQ(filter.PinSize, 112u);
        EXPECT_EQ(filter.NodeSize, 32u);
        EXPECT_EQ(filter.NodeCount, 2u);
        EXPECT_NE(filter.Pins, nullptr);
        EXPECT_NE(filter.Nodes, nullptr);
        EXPECT_NE(filter.Connections, nullptr);
        EXPECT_NE(filter.Categories, nullptr);
    }
}

TEST(FilterDescriptions, EachFilterHasItsPinsInPinNumberOrder) {
    for (const ExpectedFilter& expected : kFilters) {
        SCOPED_TRACE(expected.name);
        const PCFILTER_DESCRIPTOR& filter = *expected.pActual;
        // A wrong count ends the whole test here, so the filters after this one are not compared
        // in that run.
        ASSERT_EQ(filter.PinCount, expected.pins.size());
        for (size_t pin = 0; pin < expected.pins.size(); ++pin) {
            SCOPED_TRACE("pin " + std::to_string(pin));
            expectPin(filter.Pins[pin], *expected.pins[pin]);
        }
    }
}

TEST(FilterDescriptions, EveryFilterListsBothSynthesizerNodesWithTheirProperties) {
    // Both nodes are held to the same table in each filter, including the node that has no
    // connection there.
    for (const ExpectedFilter& expected : kFilters) {
        SCOPED_TRACE(expected.name);
        const PCFILTER_DESCRIPTOR& filter = *expected.pActual;
        ASSERT_EQ(filter.NodeCount, 2u);
        for (ULONG node = 0; node < filter.NodeCount; ++node) {
            SCOPED_TRACE("node " + std::to_string(node));
            expectSynthesizerNode(filter.Nodes[node]);
        }
    }
}

TEST(FilterDescriptions, ConnectionsAndCategoriesComeInTheirOrder) {
    for (const ExpectedFilter& expected : kFilters) {
        SCOPED_TRACE(expected.name);
        const PCFILTER_DESCRIPTOR& filter = *expected.pActual;
        ASSERT_EQ(filter.ConnectionCount, expected.connections.size());
        for (size_t i = 0; i < expected.connections.size(); ++i) {
            SCOPED_TRACE("connection " + std::to_string(i));
            const PCCONNECTION_DESCRIPTOR& actual = filter.Connections[i];
            EXPECT_EQ(actual.FromNode, expected.connections[i].fromNode);
            EXPECT_EQ(actual.FromNodePin, expected.connections[i].fromNodePin);
            EXPECT_EQ(actual.ToNode, expected.connections[i].toNode);
            EXPECT_EQ(actual.ToNodePin, expected.connections[i].toNodePin);
        }
        ASSERT_EQ(filter.CategoryCount, expected.categories.size());
        for (size_t i = 0; i < expected.categories.size(); ++i) {
            EXPECT_EQ(guidText(filter.Categories[i]), expected.categories[i]) << "category " << i;
        }
    }
}

// Independently of the expected tables: a connection that names a pin the
// filter does not have, or a node pin other than a synthesizer's input (1)
// and output (0), would make the port reject the whole filter.
TEST(FilterDescriptions, EveryConnectionEndIsAPinOfTheFilterOrOfANode) {
    for (const ExpectedFilter& expected : kFilters) {
        SCOPED_TRACE(expected.name);
        const PCFILTER_DESCRIPTOR& filter = *expected.pActual;
        for (ULONG i = 0; i < filter.ConnectionCount; ++i) {
            SCOPED_TRACE("connection " + std::to_string(i));
            const PCCONNECTION_DESCRIPTOR& c = filter.Connections[i];
            if (c.FromNode == PCFILTER_NODE) {
                // Asserted rather than expected, because the next line uses the number as an index
                // into the pin table. The node checks below index nothing and can let the test go
                // on.
                ASSERT_LT(c.FromNodePin, filter.PinCount);
                EXPECT_EQ(filter.Pins[c.FromNodePin].KsPinDescriptor.DataFlow, KSPIN_DATAFLOW_IN)
                    << "data enters the filter at an input pin";
            } else {
                EXPECT_LT(c.FromNode, filter.NodeCount);
                EXPECT_EQ(c.FromNodePin, 0u) << "a node gives its output on pin 0";
            }
            // The two ends are judged separately, so a direct pin-to-pin connection such as {F, 0,
            // F, 2} takes the filter branch twice: pin 0 must be an input and pin 2 an output.
            if (c.ToNode == PCFILTER_NODE) {
                ASSERT_LT(c.ToNodePin, filter.PinCount);
                EXPECT_EQ(filter.Pins[c.ToNodePin].KsPinDescriptor.DataFlow, KSPIN_DATAFLOW_OUT)
                    << "data leaves the filter at an output pin";
            } else {
                EXPECT_LT(c.ToNode, filter.NodeCount);
                EXPECT_EQ(c.ToNodePin, 1u) << "a node takes its input on pin 1";
            }
        }
    }
}

} // namespace
