// The miniport on an adapter of the fake bus and the simulated DirectMusic
// port: its factory and lifetime (count 0 at first, the last Release stops
// the adapter and drops its reference), the interfaces it answers, the
// filter it describes by its port's directions, Init with and without a
// service group, and NewStream's limit of 16 live streams per direction.
#include "support/EngineHarness.h"

#include "adapter/UsbMidiInterface.h"
#include "dmus/DMusMiniport.h"
#include "dmus/DMusStream.h"
#include "dmus/FilterDescriptions.h"
#include "sim/kernel/Pool.h"
#include "sim/portcls/DMusPort.h"
#include "sim/portcls/ServiceGroup.h"

#include <gtest/gtest.h>

#include <vector>

using namespace txq7test;

namespace {

// Each test drives the miniport through calls on this shared simulated port, so a test body must
// release whatever it took on the port before it ends.
class MiniportTest : public AdapterTest {
protected:
    // The port is checked before the base fixture is torn down. A miniport, stream or group that a
    // test forgot to release shows up here as a reference still held.
    void TearDown() override {
        port.checkAtEnd();
        AdapterTest::TearDown();
    }

    // A miniport of port index `index` with one reference, initialised on
    // the port.
    DMusMiniport* newMiniport(ULONG index = 0) {
        // create takes the port index and cable offset from these adapter fields, so they must be
        // set before the call; there is no argument for them.
        mpAdapter->mCurrentPort = index;
        mpAdapter->mCableOffset = 1;
        PUNKNOWN pUnknown = nullptr;
        EXPECT_EQ(DMusMiniport::create(&pUnknown, mpAdapter), STATUS_SUCCESS);
        PMINIPORTDMUS pMiniport = nullptr;
        // create hands out the object with count 0. This QueryInterface adds the first reference,
        // which the caller of the helper must release.
        EXPECT_EQ(pUnknown->QueryInterface(IID_IMiniportDMus, reinterpret_cast<PVOID*>(&pMiniport)), STATUS_SUCCESS);
        PSERVICEGROUP pGroup = nullptr;
        EXPECT_EQ(pMiniport->Init(nullptr, nullptr, &port, &pGroup), STATUS_SUCCESS);
        // Init gives the caller its own reference on the group. It is dropped at once because the
        // miniport holds another, so the helper's result is the only thing left to release.
        if (pGroup != nullptr) {
            pGroup->Release();
        }
        return static_cast<DMusMiniport*>(pMiniport);
    }

    // Calls NewStream with the port's allocator and clock and gives back any group reference, so a
    // successful caller owns just the stream. The status is returned unchecked, which lets tests
    // use the helper for refusals as well.
    NTSTATUS newStream(DMusMiniport* pMiniport, DMUS_STREAM_TYPE type, PMXF* ppStream, ULONG pin = 0) {
        PSERVICEGROUP pGroup = nullptr;
        // Starts at 1 so that the check for 0 after success proves that NewStream wrote the value.
        ULONGLONG preFetch = 1;
        NTSTATUS status = pMiniport->NewStream(ppStream, nullptr, NonPagedPool, pin, type, nullptr, &pGroup,
                                               &port.allocator(), &port.clock(), &preFetch);
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(preFetch, 0u);
        }
        if (pGroup != nullptr) {
            pGroup->Release();
        }
        return status;
    }

    sim::DMusPort port;
};

} // namespace

TEST_F(MiniportTest, CreatedWithCountZeroAndTheLastReleaseStopsTheAdapterAndDropsItsReference) {
    runMain([&] {
        build();
        // The baseline for the adapter's count. Reading baseline + 1 after both create calls shows
        // that the refused call with a null out pointer took no reference and the successful one
        // took exactly one.
        const LONG adapterRefs = mpAdapter->mRefCount;
        mpAdapter->mCurrentPort = 3;
        mpAdapter->mCableOffset = 1;
        PUNKNOWN pUnknown = nullptr;
        EXPECT_EQ(DMusMiniport::create(nullptr, mpAdapter), STATUS_INVALID_PARAMETER);
        ASSERT_EQ(DMusMiniport::create(&pUnknown, mpAdapter), STATUS_SUCCESS);
        auto* pMiniport = static_cast<DMusMiniport*>(static_cast<IMiniportDMus*>(pUnknown));
        EXPECT_EQ(pMiniport->mPortIndex, 3u);
        EXPECT_EQ(pMiniport->mCableOffset, 1);
        EXPECT_EQ(pMiniport->mpPort, nullptr);
        EXPECT_EQ(pMiniport->mpServiceGroup, nullptr);
        EXPECT_EQ(mpAdapter->mRefCount, adapterRefs + 1);
        // Later changes of the handover fields do not reach the miniport.
        mpAdapter->mCurrentPort = 4;
        EXPECT_EQ(pMiniport->mPortIndex, 3u);
        PVOID pOwn = nullptr;
        // The count goes from 0 to 1 here, to 2 with AddRef, back to 1, and to 0 at the last
        // Release, which destroys the miniport; pMiniport must not be used after that.
        ASSERT_EQ(pUnknown->QueryInterface(GUID_UsbMidiInterface, &pOwn), STATUS_SUCCESS);
        EXPECT_EQ(pOwn, pUnknown);
        EXPECT_EQ(pUnknown->AddRef(), 2u);
        EXPECT_EQ(pUnknown->Release(), 1u);
        // Checked while the miniport is alive, so that the null found after the last Release means
        // the queue was freed then and not that it never existed.
        ASSERT_NE(mpAdapter->mRenderArrays[0].mpOutQ, nullptr);
        EXPECT_EQ(pUnknown->Release(), 0u);
        EXPECT_EQ(mpAdapter->mRefCount, adapterRefs);
        // The adapter was stopped: its pipes cleared, its render queues freed.
        EXPECT_EQ(mpAdapter->mOutPipe.PipeHandle, nullptr);
        EXPECT_EQ(mpAdapter->mRenderArrays[0].mpOutQ, nullptr);
    });
}

TEST_F(MiniportTest, CreateWithoutMemoryHandsOutNothing) {
    runMain([&] {
        build();
        const LONG adapterRefs = mpAdapter->mRefCount;
        // A non-null marker: finding null afterwards proves that create cleared the out pointer on
        // failure instead of leaving it alone.
        PUNKNOWN pUnknown = reinterpret_cast<PUNKNOWN>(1);
        // Armed after build, so the allocation that fails is the first one made by create and not
        // one of the adapter's own.
        kernel().pool().failNthAllocation(1);
        EXPECT_EQ(DMusMiniport::create(&pUnknown, mpAdapter), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(pUnknown, nullptr);
        EXPECT_EQ(mpAdapter->mRefCount, adapterRefs);
    });
}

TEST_F(MiniportTest, AnswersItsFourInterfacesWithItselfAndNoOther) {
    runMain([&] {
        build();
        DMusMiniport* pMiniport = newMiniport();
        struct Case {
            const GUID* pIid;
            bool answered;
        };
        const Case cases[] = {{&IID_IUnknown, true},     {&IID_IMiniport, true}, {&IID_IMiniportDMus, true},
                              {&GUID_UsbMidiInterface, true}, {&IID_IMXF, false},   {&IID_IPort, false},
                              {&IID_IPortDMus, false}};
        for (const Case& c : cases) {
            PVOID p = reinterpret_cast<PVOID>(1);
            const NTSTATUS status = pMiniport->QueryInterface(*c.pIid, &p);
            EXPECT_EQ(status, c.answered ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
            // Every answered GUID yields the same address, that of the IMiniportDMus base, and a
            // refused one overwrites the marker with null.
            EXPECT_EQ(p, c.answered ? static_cast<PVOID>(static_cast<IMiniportDMus*>(pMiniport)) : nullptr);
            if (c.answered) {
                // Only a successful query added a reference. Releasing after a refused one would
                // drop the reference from newMiniport and destroy the object in the middle of the
                // loop.
                pMiniport->Release();
            }
        }
        EXPECT_EQ(pMiniport->QueryInterface(IID_IUnknown, nullptr), STATUS_INVALID_PARAMETER);
        PKSDATARANGE pRange = nullptr;
        EXPECT_EQ(pMiniport->DataRangeIntersection(0, pRange, pRange, 0, nullptr, nullptr), STATUS_INVALID_PARAMETER);
        pMiniport->Release();
    });
}

TEST_F(MiniportTest, DescribesTheFilterThatFitsItsPortsDirections) {
    struct Case {
        ULONG inCables;
        ULONG outCables;
        ULONG port;
        const PCFILTER_DESCRIPTOR* pExpected;
    };
    // An index below the in count has capture, one below the out count has render. With 2 in and 3
    // out, index 0 has both and index 2 only render; with 3 in and 2 out, index 2 has only
    // capture. Index 5 lies beyond both counts and still gets the description with both
    // directions.
    const Case cases[] = {
        {2, 3, 0, &FilterDescriptionBoth},   {2, 3, 2, &FilterDescriptionRender},
        {3, 2, 2, &FilterDescriptionCapture}, {2, 3, 5, &FilterDescriptionBoth},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        runMain([&] {
            build();
            // The counts replace those from build before the miniport is made, so the case's
            // numbers apply whether the directions are read at creation or later.
            mpAdapter->mNumInCables = c.inCables;
            mpAdapter->mNumOutCables = c.outCables;
            DMusMiniport* pMiniport = newMiniport(c.port);
            PPCFILTER_DESCRIPTOR pDescription = nullptr;
            EXPECT_EQ(pMiniport->GetDescription(&pDescription), STATUS_SUCCESS);
            // Compares addresses: the miniport hands out one of the shared descriptions, not a
            // copy of it.
            EXPECT_EQ(pDescription, c.pExpected);
            pMiniport->Release();
            teardown();
        });
    }
}

// Init fails with no group at all (no memory for it), or with a group that
// came back with a failure status, which the platform does not rule out:
// either way the miniport gives back what it got, hands no group out,
// registers none, and the end-of-run leak check finds no group left.
TEST_F(MiniportTest, InitThatFailsLeavesNoPortNoGroupAndNoRegistration) {
    // The fault settings are reached through a global function and outlive the test. The
    // destructor resets them however the body is left, so that an unused fault cannot hit a later
    // test.
    struct FaultsOff {
        ~FaultsOff() { sim::serviceGroupFaults().reset(); }
    } faultsOff;
    struct Case {
        const char* what;
        bool groupComesBack;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"no memory for the group", false, STATUS_INSUFFICIENT_RESOURCES},
        {"a group with a failure status", true, STATUS_UNSUCCESSFUL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        runMain([&] {
            build();
            PUNKNOWN pUnknown = nullptr;
            // Built by hand because newMiniport calls Init itself and expects it to succeed.
            ASSERT_EQ(DMusMiniport::create(&pUnknown, mpAdapter), STATUS_SUCCESS);
            PMINIPORTDMUS pMiniport = nullptr;
            ASSERT_EQ(pUnknown->QueryInterface(IID_IMiniportDMus, reinterpret_cast<PVOID*>(&pMiniport)),
                      STATUS_SUCCESS);
            // The baselines are taken after the miniport exists, so any difference found later
            // comes from Init alone.
            const ULONG portRefs = port.references();
            const uint64_t registrationsBefore = port.registrations();
            const uint64_t blocksBefore = kernel().pool().counters().blocksInUse;
            if (c.groupComesBack) {
                sim::serviceGroupFaults().groupsWithFailure = 1;
                sim::serviceGroupFaults().failureStatus = STATUS_UNSUCCESSFUL;
            } else {
                kernel().pool().failNthAllocation(1);
            }
            PSERVICEGROUP pGroup = reinterpret_cast<PSERVICEGROUP>(1);
            EXPECT_EQ(pMiniport->Init(nullptr, nullptr, &port, &pGroup), c.expected);
            // A count of 0 shows that the armed fault was used up, so the failure came from the
            // intended path. In the memory case it was 0 from the start.
            EXPECT_EQ(sim::serviceGroupFaults().groupsWithFailure, 0u);
            EXPECT_EQ(pGroup, nullptr);
            EXPECT_EQ(port.references(), portRefs);
            EXPECT_EQ(port.registrations(), registrationsBefore);
            EXPECT_EQ(static_cast<DMusMiniport*>(pMiniport)->mpPort, nullptr);
            EXPECT_EQ(static_cast<DMusMiniport*>(pMiniport)->mpServiceGroup, nullptr);
            EXPECT_EQ(kernel().pool().counters().blocksInUse, blocksBefore);
            // A later Init succeeds and hands out the group with its own
            // reference.
            ASSERT_EQ(pMiniport->Init(nullptr, nullptr, &port, &pGroup), STATUS_SUCCESS);
            ASSERT_NE(pGroup, nullptr);
            EXPECT_EQ(pGroup, static_cast<DMusMiniport*>(pMiniport)->mpServiceGroup);
            EXPECT_EQ(port.registrations(), registrationsBefore + 1);
            EXPECT_EQ(port.references(), portRefs + 1);
            // The caller's group reference goes first, then the miniport's last one, which must
            // also give back the port reference taken by Init.
            pGroup->Release();
            pMiniport->Release();
            EXPECT_EQ(port.references(), portRefs);
            teardown();
        });
    }
}

TEST_F(MiniportTest, SixteenLiveStreamsPerDirectionAndBothRenderPinsCountTogether) {
    runMain([&] {
        build();
        DMusMiniport* pMiniport = newMiniport();
        std::vector<PMXF> renders;
        for (ULONG n = 0; n < 16; ++n) {
            PMXF pStream = nullptr;
            // n % 2 alternates between pins 0 and 1, so each pin ends up with 8 streams and only
            // their sum reaches 16.
            ASSERT_EQ(newStream(pMiniport, DMUS_STREAM_MIDI_RENDER, &pStream, n % 2), STATUS_SUCCESS);
            renders.push_back(pStream);
        }
        EXPECT_EQ(pMiniport->mRenderStreams, 16);
        PMXF pRefused = reinterpret_cast<PMXF>(1);
        // Pin 1 holds just 8 streams, so this refusal shows that the limit covers the direction
        // and not the single pin. The count must stay at 16, or a later Release would leave it
        // wrong.
        EXPECT_EQ(newStream(pMiniport, DMUS_STREAM_MIDI_RENDER, &pRefused, 1), STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(pRefused, nullptr);
        EXPECT_EQ(pMiniport->mRenderStreams, 16);
        PMXF pCapture = nullptr;
        // Capture has its own counter, so a stream can still be opened while render is full.
        ASSERT_EQ(newStream(pMiniport, DMUS_STREAM_MIDI_CAPTURE, &pCapture), STATUS_SUCCESS);
        EXPECT_EQ(pMiniport->mCaptureStreams, 1);
        // Destroying a stream gives its place back, 16 to 15, and the next NewStream can take it.
        renders.back()->Release();
        renders.pop_back();
        EXPECT_EQ(pMiniport->mRenderStreams, 15);
        PMXF pAgain = nullptr;
        ASSERT_EQ(newStream(pMiniport, DMUS_STREAM_MIDI_RENDER, &pAgain), STATUS_SUCCESS);
        renders.push_back(pAgain);
        for (PMXF pStream : renders) {
            pStream->Release();
        }
        pCapture->Release();
        EXPECT_EQ(pMiniport->mRenderStreams, 0);
        EXPECT_EQ(pMiniport->mCaptureStreams, 0);
        pMiniport->Release();
    });
}

TEST_F(MiniportTest, NewStreamRefusesBadArgumentsAndLeavesCountsOnNoMemory) {
    runMain([&] {
        build();
        DMusMiniport* pMiniport = newMiniport();
        PMXF pStream = reinterpret_cast<PMXF>(1);
        // The value 2 is neither MIDI render nor MIDI capture. Unlike the null allocator below, a
        // bad type is refused with the out pointer cleared.
        EXPECT_EQ(newStream(pMiniport, static_cast<DMUS_STREAM_TYPE>(2), &pStream), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(pStream, nullptr);
        // A null allocator is refused before the out pointer is touched.
        pStream = reinterpret_cast<PMXF>(1);
        EXPECT_EQ(pMiniport->NewStream(&pStream, nullptr, NonPagedPool, 0, DMUS_STREAM_MIDI_RENDER, nullptr, nullptr,
                                       nullptr, &port.clock(), nullptr),
                  STATUS_INVALID_PARAMETER);
        EXPECT_EQ(pStream, reinterpret_cast<PMXF>(1));
        EXPECT_EQ(pMiniport->NewStream(nullptr, nullptr, NonPagedPool, 0, DMUS_STREAM_MIDI_RENDER, nullptr, nullptr,
                                       &port.allocator(), &port.clock(), nullptr),
                  STATUS_INVALID_PARAMETER);
        // Fails the first allocation inside NewStream. The capture count must still be 0
        // afterwards, because no stream exists whose release could lower it again.
        kernel().pool().failNthAllocation(1);
        EXPECT_EQ(newStream(pMiniport, DMUS_STREAM_MIDI_CAPTURE, &pStream), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(pStream, nullptr);
        EXPECT_EQ(pMiniport->mCaptureStreams, 0);
        // Without out pointers for the group and pre-fetch time.
        ASSERT_EQ(pMiniport->NewStream(&pStream, nullptr, NonPagedPool, 0, DMUS_STREAM_MIDI_CAPTURE, nullptr, nullptr,
                                       &port.allocator(), &port.clock(), nullptr),
                  STATUS_SUCCESS);
        pStream->Release();
        pMiniport->Release();
    });
}
