// The port-class, kernel-streaming and DirectMusic declarations against the
// platform's contract where the compiler cannot check it by itself: every
// identifier, in both its object and its static-initializer form, against
// the text of its documented value; and the table slot of every interface
// method, which is what the port really calls (the x64 sizes and offsets are
// asserted in the headers).
#include "platform/PortCls.h"

#include "support/GuidText.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using txq7test::guidText;

// The static forms must be constant initializers: a table built from them
// needs no static constructor.
constexpr GUID kStaticCategoryAudio = {STATICGUIDOF(KSCATEGORY_AUDIO)};
// Checking one field is enough here, because the assertion itself forces compile-time evaluation;
// the other fields are compared through the KSCATEGORY_AUDIO row of kGuidCases.
static_assert(kStaticCategoryAudio.Data1 == 0x6994AD04, "STATICGUIDOF gives a constant initializer");

// One row for each identifier. The text is the reference value, the object is compared with it,
// and the static form is compared with the object.
struct GuidCase {
    const char* name;
    // Kept as an address, so that the tests read the defined object itself and not a copy made
    // while the table was initialized.
    const GUID* object;
    GUID staticForm; // {} where the platform has no static form of the name
    const char* text;
};

// Marks a row without a static form, which makes the value test skip that half of the check. No
// identifier in the table is all zeros, so the marker cannot be confused with a real value.
constexpr GUID kNoStaticForm = {};

// A new identifier needs just one row: both identifier tests walk the whole array. STATICGUIDOF
// gives only the list of initializers, so each use needs its own braces to become a GUID.
const GuidCase kGuidCases[] = {
    {"IID_IUnknown", &IID_IUnknown, kNoStaticForm, "{00000000-0000-0000-C000-000000000046}"},
    {"IID_IPort", &IID_IPort, kNoStaticForm, "{B4C90A25-5791-11D0-86F9-00A0C911B544}"},
    {"IID_IMiniport", &IID_IMiniport, kNoStaticForm, "{B4C90A24-5791-11D0-86F9-00A0C911B544}"},
    {"IID_IServiceSink", &IID_IServiceSink, kNoStaticForm, "{22C6AC64-851B-11D0-9A7F-00AA0038ACFE}"},
    {"IID_IServiceGroup", &IID_IServiceGroup, kNoStaticForm, "{22C6AC65-851B-11D0-9A7F-00AA0038ACFE}"},
    {"IID_IPortDMus", &IID_IPortDMus, kNoStaticForm, "{C096DF9C-FB09-11D1-81B0-0060083316C1}"},
    {"IID_IMiniportDMus", &IID_IMiniportDMus, kNoStaticForm, "{C096DF9D-FB09-11D1-81B0-0060083316C1}"},
    {"IID_IMXF", &IID_IMXF, kNoStaticForm, "{C096DF9E-FB09-11D1-81B0-0060083316C1}"},
    {"IID_IAllocatorMXF", &IID_IAllocatorMXF, kNoStaticForm, "{A5F0D62C-B30F-11D2-B7A3-0060083316C1}"},
    {"CLSID_PortDMus", &CLSID_PortDMus, kNoStaticForm, "{B7902FE9-FB0A-11D1-81B0-0060083316C1}"},
    {"KSINTERFACESETID_Standard", &KSINTERFACESETID_Standard, {STATICGUIDOF(KSINTERFACESETID_Standard)},
     "{1A8766A0-62CE-11CF-A5D6-28DB04C10000}"},
    {"KSMEDIUMSETID_Standard", &KSMEDIUMSETID_Standard, {STATICGUIDOF(KSMEDIUMSETID_Standard)},
     "{4747B320-62CE-11CF-A5D6-28DB04C10000}"},
    {"KSDATAFORMAT_SPECIFIER_NONE", &KSDATAFORMAT_SPECIFIER_NONE, {STATICGUIDOF(KSDATAFORMAT_SPECIFIER_NONE)},
     "{0F6417D6-C318-11D0-A43F-00A0C9223196}"},
    {"KSDATAFORMAT_TYPE_MUSIC", &KSDATAFORMAT_TYPE_MUSIC, {STATICGUIDOF(KSDATAFORMAT_TYPE_MUSIC)},
     "{E725D360-62CC-11CF-A5D6-28DB04C10000}"},
    {"KSDATAFORMAT_SUBTYPE_MIDI", &KSDATAFORMAT_SUBTYPE_MIDI, {STATICGUIDOF(KSDATAFORMAT_SUBTYPE_MIDI)},
     "{1D262760-E957-11CF-A5D6-28DB04C10000}"},
    {"KSDATAFORMAT_SUBTYPE_MIDI_BUS", &KSDATAFORMAT_SUBTYPE_MIDI_BUS, {STATICGUIDOF(KSDATAFORMAT_SUBTYPE_MIDI_BUS)},
     "{2CA15FA0-6CFE-11CF-A5D6-28DB04C10000}"},
    {"KSDATAFORMAT_SUBTYPE_DIRECTMUSIC", &KSDATAFORMAT_SUBTYPE_DIRECTMUSIC,
     {STATICGUIDOF(KSDATAFORMAT_SUBTYPE_DIRECTMUSIC)}, "{1A82F8BC-3F8B-11D2-B774-0060083316C1}"},
    {"KSMUSIC_TECHNOLOGY_PORT", &KSMUSIC_TECHNOLOGY_PORT, {STATICGUIDOF(KSMUSIC_TECHNOLOGY_PORT)},
     "{86C92E60-62E8-11CF-A5D6-28DB04C10000}"},
    {"KSCATEGORY_AUDIO", &KSCATEGORY_AUDIO, {STATICGUIDOF(KSCATEGORY_AUDIO)},
     "{6994AD04-93EF-11D0-A3CC-00A0C9223196}"},
    {"KSCATEGORY_RENDER", &KSCATEGORY_RENDER, {STATICGUIDOF(KSCATEGORY_RENDER)},
     "{65E8773E-8F56-11D0-A3B9-00A0C9223196}"},
    {"KSCATEGORY_CAPTURE", &KSCATEGORY_CAPTURE, {STATICGUIDOF(KSCATEGORY_CAPTURE)},
     "{65E8773D-8F56-11D0-A3B9-00A0C9223196}"},
    {"KSAUDFNAME_MIDI", &KSAUDFNAME_MIDI, {STATICGUIDOF(KSAUDFNAME_MIDI)}, "{185FEDF8-9905-11D1-95A9-00C04FB925D3}"},
    {"KSAUDFNAME_DMUSIC_MPU_OUT", &KSAUDFNAME_DMUSIC_MPU_OUT, {STATICGUIDOF(KSAUDFNAME_DMUSIC_MPU_OUT)},
     "{A4DF0EB5-BAC9-11D2-B7A8-0060083316C1}"},
    {"KSAUDFNAME_DMUSIC_MPU_IN", &KSAUDFNAME_DMUSIC_MPU_IN, {STATICGUIDOF(KSAUDFNAME_DMUSIC_MPU_IN)},
     "{B2EC0A7D-BAC9-11D2-B7A8-0060083316C1}"},
    {"KSNODETYPE_SYNTHESIZER", &KSNODETYPE_SYNTHESIZER, {STATICGUIDOF(KSNODETYPE_SYNTHESIZER)},
     "{DFF220F3-F70F-11D0-B917-00A0C9223196}"},
    {"KSPROPSETID_Synth", &KSPROPSETID_Synth, {STATICGUIDOF(KSPROPSETID_Synth)},
     "{FEDFAE25-E46E-11D1-AACE-0000F875AC12}"},
};

// The object is checked against the text and the static form against the object, so a row that
// passes both ties the static form to the documented value too.
TEST(PortClsIdentifiers, EveryIdentifierHasItsDocumentedValueInBothForms) {
    for (const GuidCase& c : kGuidCases) {
        // All rows fail on the same source lines, so the trace is what tells which identifier was
        // wrong.
        SCOPED_TRACE(c.name);
        // The spelling counts as well as the value: the table's texts have braces and upper-case
        // digits, and guidText has to produce the same.
        EXPECT_EQ(guidText(*c.object), c.text);
        if (!IsEqualGUID(c.staticForm, kNoStaticForm)) {
            EXPECT_TRUE(IsEqualGUID(c.staticForm, *c.object)) << guidText(c.staticForm);
        }
    }
}

// Works on the objects alone; the static forms are covered by their comparison with the objects in
// the test above.
TEST(PortClsIdentifiers, NoTwoIdentifiersShareAValue) {
    // A copied line with one digit left unchanged would make two interfaces
    // answer each other's queries.
    for (size_t i = 0; i < ARRAYSIZE(kGuidCases); ++i) {
        // Starting after i compares each pair once and never a row with itself, which would always
        // be equal.
        for (size_t j = i + 1; j < ARRAYSIZE(kGuidCases); ++j) {
            // Near misses are normal here: KSCATEGORY_RENDER starts with 65E8773E and
            // KSCATEGORY_CAPTURE with 65E8773D, and the rest of the two values is the same.
            EXPECT_FALSE(IsEqualGUID(*kGuidCases[i].object, *kGuidCases[j].object))
                << kGuidCases[i].name << " and " << kGuidCases[j].name;
        }
    }
}

// The slot of a virtual method in its interface table. On the x64 ABI used
// here, a pointer to a virtual member holds one plus the slot's byte offset.
template <typename Method>
long vtableSlot(Method method) {
    // The first word describes the function and the second the adjustment of the object pointer.
    // An ABI with member pointers of another size stops the build here instead of giving
    // meaningless slots.
    static_assert(sizeof(Method) == 2 * sizeof(ptrdiff_t), "x64 member pointer layout");
    ptrdiff_t words[2];
    // The language has no cast from a member pointer to an integer, so its bytes are copied out.
    std::memcpy(words, &method, sizeof(words));
    // For slot 3 the byte offset is 24 and the word 25, which leaves 1 when divided by 8. A
    // non-virtual method has its code address here instead, and an aligned address leaves another
    // remainder.
    EXPECT_EQ(words[0] % static_cast<ptrdiff_t>(sizeof(void*)), 1) << "not a virtual method";
    // Taking off the one gives the byte offset again: a word of 41 becomes 40, and 40 / 8 is slot
    // 5.
    return static_cast<long>((words[0] - 1) / static_cast<ptrdiff_t>(sizeof(void*)));
}

// One method with the slot measured by vtableSlot and the slot the platform's table gives it.
struct SlotCase {
    const char* method;
    long slot;
    long expected;
};

// The count is passed separately because the array arrives as a plain pointer. A wrong slot does
// not end the loop, so one run reports every method that moved.
void expectSlots(const SlotCase* cases, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(cases[i].slot, cases[i].expected) << cases[i].method;
    }
}

// The three IUnknown methods take slots 0 to 2, so the methods added by IPort begin at 3 and those
// added by IPortDMus at 6. The IPortDMus::Release row shows that a derived interface keeps the
// inherited slot and does not append a second one.
TEST(PortClsInterfaces, UnknownAndPortMethodsLieInThePlatformsSlots) {
    const SlotCase cases[] = {
        {"IUnknown::QueryInterface", vtableSlot(&IUnknown::QueryInterface), 0},
        {"IUnknown::AddRef", vtableSlot(&IUnknown::AddRef), 1},
        {"IUnknown::Release", vtableSlot(&IUnknown::Release), 2},
        {"IPort::Init", vtableSlot(&IPort::Init), 3},
        {"IPort::GetDeviceProperty", vtableSlot(&IPort::GetDeviceProperty), 4},
        {"IPort::NewRegistryKey", vtableSlot(&IPort::NewRegistryKey), 5},
        {"IPortDMus::Notify", vtableSlot(&IPortDMus::Notify), 6},
        {"IPortDMus::RegisterServiceGroup", vtableSlot(&IPortDMus::RegisterServiceGroup), 7},
        {"IPortDMus::Release", vtableSlot(&IPortDMus::Release), 2},
    };
    expectSlots(cases, ARRAYSIZE(cases));
}

// Init must come after both IMiniport methods. Were DataRangeIntersection missing from the
// declaration, Init would move to slot 4, and a caller using slot 5 would run Service.
TEST(PortClsInterfaces, MiniportMethodsLieInThePlatformsSlots) {
    const SlotCase cases[] = {
        {"IMiniport::GetDescription", vtableSlot(&IMiniport::GetDescription), 3},
        {"IMiniport::DataRangeIntersection", vtableSlot(&IMiniport::DataRangeIntersection), 4},
        {"IMiniportDMus::QueryInterface", vtableSlot(&IMiniportDMus::QueryInterface), 0},
        {"IMiniportDMus::GetDescription", vtableSlot(&IMiniportDMus::GetDescription), 3},
        {"IMiniportDMus::Init", vtableSlot(&IMiniportDMus::Init), 5},
        {"IMiniportDMus::Service", vtableSlot(&IMiniportDMus::Service), 6},
        {"IMiniportDMus::NewStream", vtableSlot(&IMiniportDMus::NewStream), 7},
    };
    expectSlots(cases, ARRAYSIZE(cases));
}

// IAllocatorMXF continues the table of IMXF: PutMessage stays in slot 4, and the first added
// method, GetMessage, follows DisconnectOutput in slot 7.
TEST(PortClsInterfaces, StreamAllocatorAndClockMethodsLieInThePlatformsSlots) {
    const SlotCase cases[] = {
        {"IMXF::SetState", vtableSlot(&IMXF::SetState), 3},
        {"IMXF::PutMessage", vtableSlot(&IMXF::PutMessage), 4},
        {"IMXF::ConnectOutput", vtableSlot(&IMXF::ConnectOutput), 5},
        {"IMXF::DisconnectOutput", vtableSlot(&IMXF::DisconnectOutput), 6},
        {"IAllocatorMXF::PutMessage", vtableSlot(&IAllocatorMXF::PutMessage), 4},
        {"IAllocatorMXF::GetMessage", vtableSlot(&IAllocatorMXF::GetMessage), 7},
        {"IAllocatorMXF::GetBufferSize", vtableSlot(&IAllocatorMXF::GetBufferSize), 8},
        {"IAllocatorMXF::GetBuffer", vtableSlot(&IAllocatorMXF::GetBuffer), 9},
        {"IAllocatorMXF::PutBuffer", vtableSlot(&IAllocatorMXF::PutBuffer), 10},
        {"IMasterClock::GetTime", vtableSlot(&IMasterClock::GetTime), 3},
    };
    expectSlots(cases, ARRAYSIZE(cases));
}

// RequestService has slot 3 in both interfaces, so a group can be called through a sink pointer;
// the methods of the group itself start at 4.
TEST(PortClsInterfaces, ServiceGroupMethodsLieInThePlatformsSlots) {
    const SlotCase cases[] = {
        {"IServiceSink::RequestService", vtableSlot(&IServiceSink::RequestService), 3},
        {"IServiceGroup::RequestService", vtableSlot(&IServiceGroup::RequestService), 3},
        {"IServiceGroup::AddMember", vtableSlot(&IServiceGroup::AddMember), 4},
        {"IServiceGroup::RemoveMember", vtableSlot(&IServiceGroup::RemoveMember), 5},
        {"IServiceGroup::SupportDelayedService", vtableSlot(&IServiceGroup::SupportDelayedService), 6},
        {"IServiceGroup::RequestDelayedService", vtableSlot(&IServiceGroup::RequestDelayedService), 7},
        {"IServiceGroup::CancelDelayedService", vtableSlot(&IServiceGroup::CancelDelayedService), 8},
    };
    expectSlots(cases, ARRAYSIZE(cases));
}

// A stream double called the way the port calls it: through the interface
// table of the object's address, with no knowledge of the class behind it.
class RecordingStream : public IMXF {
public:
    // The order of the overrides in this class has no effect on the slots, which are fixed by the
    // declaration of IMXF.
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID, PVOID* Interface) override {
        *Interface = this;
        return STATUS_SUCCESS;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++mRefs; }
    // Only counts and never deletes, because the test keeps the stream on the stack.
    ULONG STDMETHODCALLTYPE Release() override { return --mRefs; }
    NTSTATUS STDMETHODCALLTYPE SetState(KSSTATE State) override {
        mState = State;
        return STATUS_SUCCESS;
    }
    // Keeps the pointer without taking ownership, so the test can compare it with the address of
    // its own event.
    NTSTATUS STDMETHODCALLTYPE PutMessage(PDMUS_KERNEL_EVENT pDMKEvt) override {
        mpLast = pDMKEvt;
        return STATUS_SUCCESS;
    }
    // ConnectOutput and DisconnectOutput have the same signature, so each returns a status of its
    // own to show which of them was reached.
    NTSTATUS STDMETHODCALLTYPE ConnectOutput(PMXF) override { return STATUS_UNSUCCESSFUL; }
    NTSTATUS STDMETHODCALLTYPE DisconnectOutput(PMXF) override { return STATUS_INVALID_PARAMETER; }

    ULONG mRefs = 0;
    // Starts at a state other than the one the test sets, so that a SetState call that never
    // arrived shows.
    KSSTATE mState = KSSTATE_STOP;
    PDMUS_KERNEL_EVENT mpLast = nullptr;
};

TEST(PortClsInterfaces, AnObjectCalledThroughItsRawTableRunsTheMethodOfEachSlot) {
    RecordingStream stream;
    // The table pointer is the first word of the object: IMXF is the only base, so the stream and
    // its interface part share one address.
    void** table = *reinterpret_cast<void***>(&stream);
    using AddRefSlot = ULONG (*)(IMXF*);
    using SetStateSlot = NTSTATUS (*)(IMXF*, KSSTATE);
    using PutMessageSlot = NTSTATUS (*)(IMXF*, PDMUS_KERNEL_EVENT);
    using ConnectSlot = NTSTATUS (*)(IMXF*, PMXF);

    // The object is passed as an ordinary first argument, where the compiled method expects its
    // this pointer. The count starts at 0, so AddRef has to run first; with the two slots swapped,
    // Release would wrap the unsigned count and return 4294967295.
    EXPECT_EQ(reinterpret_cast<AddRefSlot>(table[1])(&stream), 1u);
    EXPECT_EQ(reinterpret_cast<AddRefSlot>(table[2])(&stream), 0u);
    EXPECT_EQ(reinterpret_cast<SetStateSlot>(table[3])(&stream, KSSTATE_RUN), STATUS_SUCCESS);
    // SetState and PutMessage both return STATUS_SUCCESS, so it is the recorded state, and below
    // the recorded event, that proves which method ran.
    EXPECT_EQ(stream.mState, KSSTATE_RUN);
    DMUS_KERNEL_EVENT event = {};
    reinterpret_cast<PutMessageSlot>(table[4])(&stream, &event);
    EXPECT_EQ(stream.mpLast, &event);
    EXPECT_EQ(reinterpret_cast<ConnectSlot>(table[5])(&stream, nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(reinterpret_cast<ConnectSlot>(table[6])(&stream, nullptr), STATUS_INVALID_PARAMETER);
}

} // namespace
