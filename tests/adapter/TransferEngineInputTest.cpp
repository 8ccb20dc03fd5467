// The input half of the transfer engine and the stream registry on a fake
// bus that holds every read until the test completes it: which slots carry
// the reads, how a received buffer is split by cable, which failed reads are
// replaced after a back-off and which end input, and the mended faults:
// deliveries out of order when reads complete out of order, partial
// packets, two completions at once leaving two reads, unregistration while
// a delivery runs, input that died after three failed reads, and
// completions waiting for a registering thread that was preempted.
#include "support/EngineHarness.h"

#include "dmus/DMusStream.h"
#include "support/StreamDoubles.h"
#include "sim/kernel/Scheduler.h"
#include "sim/portcls/DMusPort.h"

#include <gtest/gtest.h>

using namespace txq7test;

namespace {

void sleepFor(ULONG ms) {
    LARGE_INTEGER delay = relativeMs(ms);
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
}

// Turns slot numbers into the IRP pointers those slots own, in the order given, so a test can
// compare them with the bus's record of submitted reads. A slot may be listed twice when it was
// submitted twice. The numbers index mInTransfers unchecked.
std::vector<PIRP> slotIrps(USBMidiAdapterBase* pAdapter, std::initializer_list<ULONG> slots) {
    std::vector<PIRP> irps;
    for (ULONG slot : slots) {
        irps.push_back(pAdapter->mInTransfers[slot].mpIrp);
    }
    return irps;
}

} // namespace

using TransferEngineInput = AdapterTest;

// The bus's list of read IRPs grows with each submission and does not shrink on completion.
// Registration submits slots 0, 1 and 2; the first completion adds slot 3 and the second wraps
// round to slot 0. Five submissions less two completions leave three reads held. Both completions
// carry no bytes, so an empty read moves the engine on as well.
TEST_F(TransferEngineInput, FirstRegistrationStartsThreeReadsAndCompletionsMoveThemOn) {
    runMain([&] {
        build();
        DMusStream* pStream = newTestStream(0, true);
        mpAdapter->registerStream(pStream);
        EXPECT_EQ(mpAdapter->mActiveStreams, 1);
        EXPECT_EQ(mpBus->readIrps(), slotIrps(mpAdapter, {0, 1, 2}));
        mpBus->completeIn({});
        EXPECT_EQ(mpBus->readIrps(), slotIrps(mpAdapter, {0, 1, 2, 3}));
        mpBus->completeIn({});
        EXPECT_EQ(mpBus->readIrps(), slotIrps(mpAdapter, {0, 1, 2, 3, 0}));
        EXPECT_EQ(mpBus->heldIn(), 3u);
        // Unregister before freeing: three reads are still held by the bus, and a registered
        // stream can still be handed data from them.
        mpAdapter->unregisterStream(pStream);
        freeTestStream(pStream);
    });
}

// One received buffer and what each port should get from it. Packets are numbered by their place
// in the whole buffer, not per cable. Both result lists may stop short of the last port; ports
// beyond their end are expected to get nothing.
struct SplitCase {
    const char* name;
    std::vector<ULONG> cables;    // the received packets' cables
    size_t trimBytes;             // bytes cut off the end (a partial last packet)
    std::vector<std::vector<ULONG>> expected; // per capture port, the packets' numbers
    std::vector<int> deliveries;              // per capture port, the calls that brought them
};

class InputSplit : public AdapterTest, public ::testing::WithParamInterface<SplitCase> {};

// A stream is registered on every port, so a packet sent to the wrong port shows up there as
// unexpected bytes or as an extra notification.
TEST_P(InputSplit, DeliversRunsOfOneCableToTheirPortAndDropsTheRest) {
    const SplitCase& c = GetParam();
    runMain([&] {
        build();
        std::vector<DMusStream*> streams;
        // Each delivery notifies the stream's port once.
        std::vector<std::unique_ptr<NotifyCountingPort>> ports;
        for (ULONG port = 0; port < kPortsMax; ++port) {
            ports.push_back(std::make_unique<NotifyCountingPort>());
            streams.push_back(newTestStream(port, true));
            // The stream takes a bare pointer. Holding each port through a unique_ptr keeps its
            // address fixed while the vector grows, and the vector outlives the streams, which are
            // freed at the end of the body.
            streams.back()->mpPort = ports.back().get();
            streams.back()->mpServiceGroup = fakeServiceGroup();
            mpAdapter->registerStream(streams.back());
        }
        std::vector<uint8_t> bytes = packetsOf(c.cables);
        // Packets are four bytes, so three packets with trimBytes 2 leave 10 bytes: two whole
        // packets and a tail of two. trimBytes must not exceed the buffer's size, as the unsigned
        // subtraction would wrap.
        bytes.resize(bytes.size() - c.trimBytes);
        mpBus->completeIn(bytes);
        for (ULONG port = 0; port < kPortsMax; ++port) {
            std::vector<uint8_t> expected;
            if (port < c.expected.size()) {
                for (ULONG n : c.expected[port]) {
                    // The expected packet is rebuilt from its port and number, so the comparison
                    // covers the cable as well as the order.
                    auto packet = notePacket(port, n);
                    expected.insert(expected.end(), packet.begin(), packet.end());
                }
            }
            EXPECT_EQ(takeReceived(streams[port]), expected) << "port " << port;
            // Counting notifications tells one delivery of two packets from two deliveries of one,
            // which the received bytes alone cannot show.
            EXPECT_EQ(ports[port]->notifies.load(), port < c.deliveries.size() ? c.deliveries[port] : 0)
                << "port " << port;
        }
        EXPECT_EQ(mpBus->heldIn(), 3u) << "the next read is armed in any case";
        for (DMusStream* pStream : streams) {
            mpAdapter->unregisterStream(pStream);
            freeTestStream(pStream);
        }
    });
}

// A run ends wherever the cable changes, even if the packet in between is dropped. Cables 4, 4, 6,
// 4 make three runs: port 4 gets packets 0 and 1 in one call and packet 3 in a second, and port 6
// gets packet 2 in one. Cables 2, 9, 2 likewise bring port 2 two calls, although nobody receives
// cable 9.
INSTANTIATE_TEST_SUITE_P(
    Cases, InputSplit,
    ::testing::Values(SplitCase{"TwoOfCableZeroThenOne", {0, 0, 1}, 0, {{0, 1}, {2}}, {1, 1}},
                      SplitCase{"HighCableBetweenTwoOfCableTwo", {2, 9, 2}, 0, {{}, {}, {0, 2}}, {0, 0, 2}},
                      SplitCase{"EmptyRead", {}, 0, {}, {}},
                      SplitCase{"PartialLastPacketDropped", {3, 3, 3}, 2, {{}, {}, {}, {0, 1}}, {0, 0, 0, 1}},
                      SplitCase{"OnlyPartialPacket", {5}, 1, {}, {}},
                      SplitCase{"OnlyHighCables", {8, 15, 12}, 0, {}, {}},
                      SplitCase{"OtherCableSplitsARun", {4, 4, 6, 4}, 0, {{}, {}, {}, {}, {0, 1, 3}, {}, {2}},
                                {0, 0, 0, 0, 2, 0, 1}},
                      SplitCase{"EveryCableInTurn", {0, 1, 2, 3, 4, 5, 6, 7}, 0,
                                {{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}}, {1, 1, 1, 1, 1, 1, 1, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

struct EndCase {
    const char* name;
    NTSTATUS status;
    USBD_STATUS urbStatus;
    bool replaced; // the device is still there: the read is replaced after the back-off
};

class ReadEnd : public AdapterTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ReadEnd, FailedReadDeliversNothingAndIsReplacedUnlessTheDeviceIsGone) {
    const EndCase& c = GetParam();
    runMain([&] {
        build();
        DMusStream* pStream = newTestStream(0, true);
        mpAdapter->registerStream(pStream);
        mpBus->completeIn(packetsOf({0}), c.status, c.urbStatus);
        EXPECT_TRUE(takeReceived(pStream).empty());
        EXPECT_EQ(mpBus->heldIn(), 2u) << "no read replaces it at once";
        EXPECT_EQ(mpAdapter->mInTransfers[0].mCancelled, 1);
        sleepFor(2 * kInRetryDelayMaxMs);
        EXPECT_EQ(mpBus->heldIn(), c.replaced ? 3u : 2u);
        EXPECT_EQ(mpAdapter->mInPending, c.replaced ? 3 : 2);
        if (c.replaced) {
            mpBus->completeIn(packetsOf({0}, 5));
            EXPECT_EQ(takeReceived(pStream), packetsOf({0}, 5));
        }
        mpAdapter->unregisterStream(pStream);
        freeTestStream(pStream);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, ReadEnd,
    ::testing::Values(EndCase{"Unsuccessful", STATUS_UNSUCCESSFUL, USBD_STATUS_DEV_NOT_RESPONDING, true},
                      EndCase{"CancelledByTheBus", STATUS_CANCELLED, USBD_STATUS_CANCELED, true},
                      EndCase{"DeviceNotConnected", STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE, false},
                      EndCase{"NoSuchDevice", STATUS_NO_SUCH_DEVICE, USBD_STATUS_SUCCESS, false},
                      EndCase{"DeviceRemoved", STATUS_DEVICE_REMOVED, USBD_STATUS_SUCCESS, false},
                      EndCase{"UrbSaysDeviceGone", STATUS_UNSUCCESSFUL, USBD_STATUS_DEVICE_GONE, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransferEngineInput, ThreeFailedReadsThenTheDeviceSendsAgainAndTheStreamReceivesIt) {
    runMain([&] {
        build();
        DMusStream* pStream = newTestStream(0, true);
        mpAdapter->registerStream(pStream);
        for (int read = 0; read < 3; ++read) {
            mpBus->completeIn({}, STATUS_UNSUCCESSFUL, USBD_STATUS_DEV_NOT_RESPONDING);
        }
        EXPECT_EQ(mpBus->heldIn(), 0u);
        sleepFor(2 * kInRetryDelayMaxMs);
        ASSERT_EQ(mpBus->heldIn(), 3u) << "all three failed reads are replaced";
        mpBus->completeIn(packetsOf({0}, 1));
        EXPECT_EQ(takeReceived(pStream), packetsOf({0}, 1));
        EXPECT_EQ(mpBus->heldIn(), 3u);
        mpAdapter->unregisterStream(pStream);
        freeTestStream(pStream);
    });
}

TEST_F(TransferEngineInput, DeviceFailingEveryReadIsRetriedAtABoundedRateAndHeardOnceItRecovers) {
    runMain([&] {
        build();
        DMusStream* pStream = newTestStream(0, true);
        mpAdapter->registerStream(pStream);
        // Every read fails as soon as it reaches the bus, for two seconds.
        constexpr ULONG kFailingMs = 2000;
        for (ULONG ms = 0; ms < kFailingMs; ++ms) {
            while (mpBus->heldIn() > 0) {
                mpBus->completeIn({}, STATUS_UNSUCCESSFUL, USBD_STATUS_DEV_NOT_RESPONDING);
            }
            sleepFor(1);
        }
        // The back-off doubles up to its most: at most one round of three
        // replacements per doubling step, then one per longest delay.
        ULONG doublings = 0;
        for (ULONG delay = kInRetryDelayFirstMs; delay < kInRetryDelayMaxMs; delay *= 2) {
            ++doublings;
        }
        const size_t roundsMax = 1 + doublings + kFailingMs / kInRetryDelayMaxMs + 1;
        EXPECT_LE(mpBus->readIrps().size(), kInReadsInFlight * roundsMax) << "failed reads were replaced in a loop";
        EXPECT_GE(mpBus->readIrps().size(), kInReadsInFlight * (kFailingMs / kInRetryDelayMaxMs))
            << "the replacements stopped while the device was still there";
        sleepFor(2 * kInRetryDelayMaxMs);
        ASSERT_EQ(mpBus->heldIn(), 3u);
        mpBus->completeIn(packetsOf({0}, 9));
        EXPECT_EQ(takeReceived(pStream), packetsOf({0}, 9));
        // A good read starts the back-off over.
        EXPECT_EQ(mpAdapter->mInRetryDelayMs, kInRetryDelayFirstMs);
        mpAdapter->unregisterStream(pStream);
        freeTestStream(pStream);
    });
}

TEST_F(TransferEngineInput, StopWithReplacementsWaitingCancelsThemAndLeavesNothingSet) {
    runMain([&] {
        build();
        DMusStream* pStream = newTestStream(0, true);
        mpAdapter->registerStream(pStream);
        // Enough failures for the longest back-off, then one more that sets
        // the timer; stop comes while it is set.
        for (int read = 0; read < 30 && mpAdapter->mInRetryDelayMs < kInRetryDelayMaxMs; ++read) {
            while (mpBus->heldIn() > 0) {
                mpBus->completeIn({}, STATUS_UNSUCCESSFUL);
            }
            sleepFor(kInRetryDelayMaxMs);
        }
        mpBus->completeIn({}, STATUS_UNSUCCESSFUL);
        ASSERT_EQ(mpAdapter->mInRetrySet, 1);
        const size_t reads = mpBus->readIrps().size();
        mpAdapter->stop();
        EXPECT_EQ(mpAdapter->mRoutinesRunning, 0) << "the cancelled timer still counts as running";
        sleepFor(2 * kInRetryDelayMaxMs);
        EXPECT_EQ(mpBus->readIrps().size(), reads) << "a read was submitted after stop";
        mpAdapter->unregisterStream(pStream);
        freeTestStream(pStream);
        // Freed at the end: the verifier fails the test on a timer left set.
    });
}

TEST_F(TransferEngineInput, ReadCompletingWithoutPendingDeliversButIsNotReplaced) {
    runMain([&] {
        build();
        // Must be set before registration, since that is what submits the reads. Each read then
        // ends within its own submission, leaving three submissions, none held and a pending count
        // of 0.
        mpBus->completeInInline = true;
        DMusStream* pStream = newTestStream(0, true);
        mpAdapter->registerStream(pStream);
        EXPECT_EQ(mpBus->readIrps().size(), 3u);
        EXPECT_EQ(mpBus->heldIn(), 0u);
        EXPECT_EQ(mpAdapter->mInPending, 0);
        mpAdapter->unregisterStream(pStream);
        freeTestStream(pStream);
    });
}

TEST_F(TransferEngineInput, LaterReadCompletingFirstIsDeliveredAfterTheEarlierOne) {
    runMain([&] {
        build();
        DMusStream* pStream = newTestStream(0, true);
        mpAdapter->registerStream(pStream);
        // The bus fills reads in the order they reached it; their completion
        // routines may still run in the other order.
        mpBus->completeInAt(1, packetsOf({0}, 20));
        EXPECT_TRUE(takeReceived(pStream).empty()) << "held until the earlier read is delivered";
        EXPECT_EQ(mpBus->heldIn(), 3u) << "its replacement is armed at once";
        // Index 0 still means the earliest read, because the replacement for the one completed
        // above joined behind the others. Its completion brings out both buffers, numbers 10 and
        // then 20.
        mpBus->completeInAt(0, packetsOf({0}, 10));
        std::vector<uint8_t> expected = packetsOf({0}, 10);
        auto later = packetsOf({0}, 20);
        expected.insert(expected.end(), later.begin(), later.end());
        EXPECT_EQ(takeReceived(pStream), expected);
        EXPECT_EQ(mpBus->heldIn(), 3u);
        mpAdapter->unregisterStream(pStream);
        freeTestStream(pStream);
    });
}

TEST_F(TransferEngineInput, TwoCompletionsAtOnceLeaveThreeReadsInFlight) {
    runMain([&] {
        build();
        DMusStream* pStream = newTestStream(0, true);
        mpAdapter->registerStream(pStream);
        // Both routines run before either has given its slot back: the
        // second is still in its routine when the first re-arms.
        mpBus->onSubmit = [&](PIRP) {
            // The hook removes itself first, because the completion it triggers submits a
            // replacement read too and would otherwise enter the hook again.
            mpBus->onSubmit = nullptr;
            mpBus->completeIn(packetsOf({0}, 2));
        };
        mpBus->completeIn(packetsOf({0}, 1));
        EXPECT_EQ(mpBus->heldIn(), 3u);
        // Five rounds are more than the four slots, so the ring is gone round at least once and a
        // slot that was never given back would show up as a missing read.
        for (int round = 0; round < 5; ++round) {
            mpBus->completeIn({});
            EXPECT_EQ(mpBus->heldIn(), 3u);
        }
        mpAdapter->unregisterStream(pStream);
        freeTestStream(pStream);
    });
}

TEST_F(TransferEngineInput, RegistryCountsStreamsOfBothDirectionsAndRestartsInput) {
    runMain([&] {
        build();
        DMusStream* pA = newTestStream(0, true);
        DMusStream* pB = newTestStream(0, false);
        mpAdapter->registerStream(pA);
        EXPECT_EQ(mpBus->readIrps().size(), 3u);
        // The count is already 1, so this registration starts no reads; only the step up from 0
        // does.
        mpAdapter->registerStream(pB);
        EXPECT_EQ(mpAdapter->mActiveStreams, 2);
        EXPECT_EQ(mpBus->readIrps().size(), 3u);
        mpAdapter->unregisterStream(pA);
        mpAdapter->unregisterStream(pB);
        mpAdapter->unregisterStream(pB); // a second time: in no slot, not counted
        EXPECT_EQ(mpAdapter->mActiveStreams, 0);
        EXPECT_EQ(mpBus->heldIn(), 3u) << "reads go on at count 0";
        // The count goes from 0 to 1 again, which starts input anew although three reads are still
        // out. Only one of the four slots is free, so one read is added instead of three.
        mpAdapter->registerStream(pA);
        EXPECT_EQ(mpAdapter->mActiveStreams, 1);
        EXPECT_EQ(mpBus->heldIn(), 4u) << "one free slot: a fourth read";
        mpBus->completeIn({});
        EXPECT_EQ(mpBus->heldIn(), 3u) << "the fourth is not replaced";
        mpAdapter->unregisterStream(pA);
        freeTestStream(pA);
        freeTestStream(pB);
    });
}

// Valid ports end at 7, making 8 the first index out of range. Unregistering a stream that was
// refused must leave the count at 0 and not take it below, and null is accepted by both calls.
TEST_F(TransferEngineInput, StreamOfPortEightIsIgnored) {
    runMain([&] {
        build();
        DMusStream* pStream = newTestStream(8, true);
        mpAdapter->registerStream(pStream);
        EXPECT_EQ(mpAdapter->mActiveStreams, 0);
        EXPECT_EQ(mpBus->readIrps().size(), 0u);
        mpAdapter->unregisterStream(pStream);
        mpAdapter->registerStream(nullptr);
        mpAdapter->unregisterStream(nullptr);
        EXPECT_EQ(mpAdapter->mActiveStreams, 0);
        freeTestStream(pStream);
    });
}

// The stream count does not depend on the pipes: it rises to 1 although there is no endpoint to
// read from.
TEST_F(TransferEngineInput, WithoutAnInEndpointRegistrationCountsButReadsNothing) {
    runMain([&] {
        build({.withIn = false, .withOut = true});
        DMusStream* pStream = newTestStream(0, false);
        mpAdapter->registerStream(pStream);
        EXPECT_EQ(mpAdapter->mActiveStreams, 1);
        EXPECT_EQ(mpBus->readIrps().size(), 0u);
        EXPECT_TRUE(mpBus->writes().empty()) << "the registration's kick finds nothing queued";
        EXPECT_EQ(mpAdapter->mOutBusy, 0);
        mpAdapter->unregisterStream(pStream);
        freeTestStream(pStream);
    });
}

TEST_F(TransferEngineInput, RenderStreamRegistrationSendsWhatWasQueued) {
    runMain([&] {
        build();
        // Queuing alone sends nothing here, so the write checked below comes from the kick made by
        // the registration.
        queueRender(mpAdapter, 2, packetsOf({2}));
        DMusStream* pStream = newTestStream(2, false);
        mpAdapter->registerStream(pStream);
        ASSERT_EQ(mpBus->writes().size(), 1u);
        EXPECT_EQ(mpBus->writes()[0], packetsOf({2}));
        // The reads it started find no capture stream: the data is dropped.
        mpBus->completeIn(packetsOf({0, 1}));
        // Data without a taker still counts as a completed read, so its replacement is armed.
        EXPECT_EQ(mpBus->heldIn(), 3u);
        mpAdapter->unregisterStream(pStream);
        freeTestStream(pStream);
    });
}

namespace {

// A service group whose request parks the delivering processor at a hold
// point: the capture stream notifies its port from inside the delivery.
class HoldingGroup final : public IServiceGroup {
public:
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID, PVOID*) override { return STATUS_NOT_IMPLEMENTED; }
    // The reference calls return a constant and free nothing: the group lives on the test's stack
    // and must outlast the stream that points to it.
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    // The request is counted before the processor parks, and the call returns to the delivery only
    // after the hold point is released.
    void STDMETHODCALLTYPE RequestService() override {
        ++requests;
        sim::Kernel::current().scheduler().hold("test.delivery");
    }
    NTSTATUS STDMETHODCALLTYPE AddMember(PSERVICESINK) override { return STATUS_SUCCESS; }
    void STDMETHODCALLTYPE RemoveMember(PSERVICESINK) override {}
    void STDMETHODCALLTYPE SupportDelayedService() override {}
    void STDMETHODCALLTYPE RequestDelayedService(ULONGLONG) override {}
    void STDMETHODCALLTYPE CancelDelayedService() override {}
    int requests = 0;
};

} // namespace

TEST_F(TransferEngineInput, UnregistrationReturnsOnlyOnceTheRunningDeliveryEnded) {
    runMain([&] {
        build();
        sim::DMusPort port;
        HoldingGroup group;
        DMusStream* pStream = newTestStream(0, true);
        pStream->mpPort = &port;
        pStream->mpServiceGroup = &group;
        mpAdapter->registerStream(pStream);
        // Armed before the completion is queued, or the delivery could pass the hold point without
        // stopping.
        scheduler().arm("test.delivery");
        scheduler().queueOnProcessor(1, [&] { mpBus->completeIn(packetsOf({0})); });
        // Unregistration must not begin until the delivery is known to be under way on processor
        // 1; otherwise it might find nothing to wait for.
        scheduler().waitUntilHeld("test.delivery");
        bool deliveryEnded = false;
        scheduler().spawn("releaser", [&] {
            LARGE_INTEGER delay = relativeMs(5);
            KeDelayExecutionThread(KernelMode, FALSE, &delay);
            // Set before the release, so the delivery cannot go on while the flag is still false.
            // If unregistration returns with it false, it did not wait.
            deliveryEnded = true;
            scheduler().release("test.delivery");
        });
        const double before = nowMs();
        mpAdapter->unregisterStream(pStream);
        EXPECT_TRUE(deliveryEnded) << "unregistration returned while a delivery to the stream ran";
        // A second check on the wait: the releaser sleeps 5 ms before letting the delivery go, so
        // unregistration cannot have taken less.
        EXPECT_GE(nowMs() - before, 5.0);
        EXPECT_EQ(group.requests, 1);
        // What the delivery brought stays in the stream after unregistration and is read before
        // the stream is freed.
        EXPECT_EQ(takeReceived(pStream), packetsOf({0}));
        freeTestStream(pStream);
    });
}

// A thread at PASSIVE_LEVEL can be preempted at any moment. The registering
// thread is held (as a preempted thread would be) at every read it submits
// at PASSIVE_LEVEL once one read is at the bus; meanwhile the device
// completes reads on another processor. They must be delivered and replaced
// without waiting for the held thread.
TEST_F(TransferEngineInput, CompletionsDuringARegistrationAtPassiveLevelKeepDeliveringAndRearming) {
    runMain([&] {
        build();
        DMusStream* pStream = newTestStream(0, true);
        scheduler().arm("test.preempted");
        mpBus->onSubmit = [&](PIRP) {
            if (KeGetCurrentIrql() == PASSIVE_LEVEL && mpBus->heldIn() > 0) {
                scheduler().hold("test.preempted");
            }
        };
        const sim::ThreadId registrar = scheduler().spawn("registrar", [&] {
            EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
            mpAdapter->registerStream(pStream);
        });
        sleepFor(1);
        // Whatever the registrar got to, the reads at the bus now complete
        // one after the other, each with one packet.
        for (uint32_t n = 0; n < 5; ++n) {
            ASSERT_GT(mpBus->heldIn(), 0u) << "input died after read " << n;
            mpBus->completeIn(packetsOf({0}, n));
            EXPECT_EQ(takeReceived(pStream), packetsOf({0}, n)) << "read " << n << " was not delivered";
        }
        scheduler().release("test.preempted");
        scheduler().disarm("test.preempted");
        scheduler().join(registrar);
        mpBus->onSubmit = nullptr;
        EXPECT_EQ(mpBus->heldIn(), 3u);
        mpAdapter->unregisterStream(pStream);
        freeTestStream(pStream);
    });
}
