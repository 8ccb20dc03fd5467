// Devices arriving, on virtual time: two at once (each start gets its own
// device), a first device whose start never comes (its removal frees the
// way; a wait that remains gives up after 251 delays with a failure
// status), the cable-offset quirk device, a device without cables and one
// that claims more cables than there are ports.
#include "DriverScenarioHarness.h"

#include "adapter/PortInstallation.h"
#include "adapter/USBMidiAdapterBase.h"
#include "dmus/FilterDescriptions.h"
#include "support/UsbConfigBuilder.h"
#include "sim/kernel/DebugLog.h"
#include "sim/kernel/IoManager.h"
#include "sim/kernel/Pool.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace txq7test;

namespace {

using Bytes = std::vector<uint8_t>;

// A MIDI device with one streaming interface and these cable counts.
sim::UsbDescriptorSet midiDevice(uint16_t idVendor, uint16_t idProduct, uint8_t outCables, uint8_t inCables) {
    // Vendor and product are parameters because the driver picks its cable offset by them; the two
    // cable counts decide how many ports it makes.
    sim::UsbDescriptorSet set;
    set.device = usbDeviceDescriptor(idVendor, idProduct);
    // Bit 7 of a USB endpoint address is the direction, so 0x01 is the OUT endpoint and 0x81 the
    // IN endpoint. Each csEndpoint call belongs to the endpoint just before it, so the order of
    // the calls matters.
    set.config = UsbConfigBuilder()
                     .audioControl(0)
                     .midiStreaming(1, 2)
                     .endpoint(0x01)
                     .csEndpoint(outCables)
                     .endpoint(0x81)
                     .csEndpoint(inCables)
                     .build();
    return set;
}

// Gives null when the PnP manager has no device for this physical device object, and also when the
// adapter slot is empty, as it is after a stop. Callers that go on to read the adapter need a
// started device.
USBMidiAdapterBase* adapterOf(sim::PnpManager& pnp, const sim::UsbDevice& device) {
    sim::PortClassDevice* pDevice = pnp.device(device.pdo());
    return pDevice != nullptr ? *adapterSlot(pDevice->fdo()) : nullptr;
}

} // namespace

TEST_F(DriverScenario, TwoDevicesArrivingTogetherStartEachWithItsOwnDevice) {
    runMain([&] {
        loadDriver();
        auto pFirst = plug("midi-1x1.desc");
        auto pSecond = plug("midi-2in-3out.desc");
        // Each thread's AddDevice and START, with the times they took. The
        // first device's START comes 100 ms after its AddDevice, so both
        // AddDevice calls are made before either device starts.
        struct Arrival {
            // A pending status marks a step that has not run yet, so it cannot be mistaken for the
            // result of one that has.
            NTSTATUS added = STATUS_PENDING;
            NTSTATUS started = STATUS_PENDING;
            double addBeganMs = 0, addEndedMs = 0, startBeganMs = 0;
        };
        // Runs on a thread of its own and writes into the caller's Arrival through a reference, so
        // both threads have to be joined before the records are read or go out of scope.
        auto arrive = [&](const sim::UsbDevice& device, Arrival& arrival, ULONG startDelayMs) {
            arrival.addBeganMs = nowMs();
            arrival.added = pnp().addDevice(device.pdo());
            arrival.addEndedMs = nowMs();
            sleepMs(startDelayMs);
            arrival.startBeganMs = nowMs();
            arrival.started = pnp().start(device.pdo());
        };
        Arrival first, second;
        sim::ThreadId a = scheduler().spawn("pnp-a", [&] { arrive(*pFirst, first, 100); });
        sim::ThreadId b = scheduler().spawn("pnp-b", [&] { arrive(*pSecond, second, 0); });
        scheduler().join(a);
        scheduler().join(b);
        EXPECT_EQ(first.added, STATUS_SUCCESS);
        EXPECT_EQ(second.added, STATUS_SUCCESS);
        EXPECT_EQ(first.started, STATUS_SUCCESS);
        EXPECT_EQ(second.started, STATUS_SUCCESS);
        // The AddDevice that lost the race waited in 20 ms steps and got
        // through only once the other device's start had begun.
        const bool firstWon = first.addEndedMs <= second.addEndedMs;
        // The scheduler decides who wins, so the roles are taken from the recorded times. If the
        // first device wins, the other waits through its 100 ms pause; if the second wins, its
        // start follows at once and one 20 ms step may do. The lower bound of 20 ms fits both
        // cases.
        const Arrival& winner = firstWon ? first : second;
        const Arrival& waiter = firstWon ? second : first;
        EXPECT_GE(waiter.addEndedMs - waiter.addBeganMs, 20.0);
        EXPECT_GE(waiter.addEndedMs, winner.startBeganMs);
        ASSERT_NE(adapterOf(pnp(), *pFirst), nullptr);
        ASSERT_NE(adapterOf(pnp(), *pSecond), nullptr);
        // The physical device object is handed from AddDevice to START through the global
        // gPendingPdo. A mix-up between the two threads would leave one adapter with the other's
        // device.
        EXPECT_EQ(adapterOf(pnp(), *pFirst)->mpPDO, pFirst->pdo());
        EXPECT_EQ(adapterOf(pnp(), *pSecond)->mpPDO, pSecond->pdo());
        // Both register the same first name, each on its own device.
        EXPECT_NE(port(*pFirst, 0), nullptr);
        EXPECT_NE(port(*pSecond, 0), nullptr);
        // The number of ports is the larger of the two cable counts: 1 for one in and one out, 3
        // for two in and three out.
        EXPECT_EQ(pnp().device(pFirst->pdo())->subdevices().size(), 1u);
        EXPECT_EQ(pnp().device(pSecond->pdo())->subdevices().size(), 3u);
        // Both starts have taken their handover, so neither a claim nor a pending device may be
        // left to block a later arrival.
        EXPECT_EQ(gAddDeviceBusy, 0);
        EXPECT_EQ(gPendingPdo, nullptr);
        EXPECT_EQ(pnp().remove(pFirst->pdo()), STATUS_SUCCESS);
        EXPECT_EQ(pnp().remove(pSecond->pdo()), STATUS_SUCCESS);
    });
}

TEST_F(DriverScenario, RemovingADeviceWhoseStartNeverCameLetsTheWaitingDeviceIn) {
    runMain([&] {
        loadDriver();
        auto pStuck = plug("midi-1x1.desc");
        auto pNext = plug("midi-1x1.desc");
        // AddDevice without a START leaves the claim held, which is the state the next device has
        // to wait on.
        ASSERT_EQ(pnp().addDevice(pStuck->pdo()), STATUS_SUCCESS);
        NTSTATUS next = STATUS_PENDING;
        sim::ThreadId t = scheduler().spawn("pnp-next", [&] { next = pnp().arrive(pNext->pdo()); });
        // That is about ten wait steps of 20 ms, so a status that is still pending shows a real
        // wait and not a thread that has yet to run.
        sleepMs(200);
        EXPECT_EQ(next, STATUS_PENDING);
        EXPECT_EQ(pnp().remove(pStuck->pdo()), STATUS_SUCCESS);
        scheduler().join(t);
        EXPECT_EQ(next, STATUS_SUCCESS);
        // A full wait takes 5020 ms, so this bound shows that the removal ended it.
        EXPECT_LT(nowMs(), 1000.0);
        EXPECT_EQ(gAddDeviceBusy, 0);
        EXPECT_EQ(pnp().remove(pNext->pdo()), STATUS_SUCCESS);
    });
}

TEST_F(DriverScenario, AWaitThatRemainsGivesUpAfter251DelaysWithAFailureStatus) {
    runMain([&] {
        loadDriver();
        auto pStuck = plug("midi-1x1.desc");
        auto pNext = plug("midi-1x1.desc");
        ASSERT_EQ(pnp().addDevice(pStuck->pdo()), STATUS_SUCCESS);
        const double startMs = nowMs();
        // Called on the test's own thread: nothing else can release the claim meanwhile, so the
        // wait runs to its limit.
        const NTSTATUS status = pnp().addDevice(pNext->pdo());
        EXPECT_EQ(status, STATUS_IO_TIMEOUT);
        // Checked apart from the exact value because NT_SUCCESS accepts STATUS_TIMEOUT; returning
        // that would report the abandoned AddDevice as a success.
        EXPECT_FALSE(NT_SUCCESS(status));
        // 251 steps make 5020 ms. The tolerance of 1 ms is far below one step, so 250 steps (5000
        // ms) or 252 (5040 ms) would fail.
        EXPECT_NEAR(nowMs() - startMs, 251 * 20.0, 1.0);
        // Giving up must leave no device behind, since the same physical device is added again
        // below.
        EXPECT_EQ(pnp().device(pNext->pdo()), nullptr);
        // The stuck device's start comes at last; the next device then
        // arrives at once.
        ASSERT_EQ(pnp().start(pStuck->pdo()), STATUS_SUCCESS);
        EXPECT_EQ(pnp().arrive(pNext->pdo()), STATUS_SUCCESS);
        EXPECT_EQ(pnp().remove(pStuck->pdo()), STATUS_SUCCESS);
        EXPECT_EQ(pnp().remove(pNext->pdo()), STATUS_SUCCESS);
    });
}

TEST_F(DriverScenario, AnAlertedWaitGivesUpWithAFailureStatus) {
    runMain([&] {
        loadDriver();
        auto pStuck = plug("midi-1x1.desc");
        auto pNext = plug("midi-1x1.desc");
        ASSERT_EQ(pnp().addDevice(pStuck->pdo()), STATUS_SUCCESS);
        NTSTATUS next = STATUS_PENDING;
        sim::ThreadId t = scheduler().spawn("pnp-next", [&] { next = pnp().addDevice(pNext->pdo()); });
        // Gives the thread time to enter its wait, so the alert interrupts a delay in progress.
        sleepMs(100);
        scheduler().alert(t);
        scheduler().join(t);
        // Differs from the STATUS_IO_TIMEOUT of a wait that ran out, so the two ways of giving up
        // can be told apart.
        EXPECT_EQ(next, STATUS_CANCELLED);
        EXPECT_EQ(pnp().remove(pStuck->pdo()), STATUS_SUCCESS);
        // The claim belonged to the stuck device throughout. Had the cancelled wait changed the
        // count as well, it would not be back at zero after this one removal.
        EXPECT_EQ(gAddDeviceBusy, 0);
    });
}

TEST_F(DriverScenario, QuirkDeviceSendsPortZeroOnCableOneAndStillReceivesCableZeroOnPortZero) {
    runMain([&] {
        loadDriver();
        // These two ids select the cable offset. Two cables each way are needed so that cable 1
        // also has a port on which the loopback can be seen.
        auto pDevice = plug(midiDevice(0x7C0A, 0x1A02, 2, 2), std::make_unique<sim::UsbLoopbackDevice>());
        ASSERT_EQ(pnp().arrive(pDevice->pdo()), STATUS_SUCCESS);
        EXPECT_EQ(adapterOf(pnp(), *pDevice)->mCableOffset, 1);
        // Both capture pins run before anything is sent, so the looped-back message finds its
        // listener and the silence of port 0 means something.
        auto pCapture0 = runningPin(*pDevice, 0, kCapturePinOfBoth, KSDATAFORMAT_SUBTYPE_MIDI);
        auto pCapture1 = runningPin(*pDevice, 1, kCapturePinOfBoth, KSDATAFORMAT_SUBTYPE_MIDI);
        auto pRender0 = runningPin(*pDevice, 0, kMidiRenderPin, KSDATAFORMAT_SUBTYPE_MIDI);
        ASSERT_TRUE(pCapture0 && pCapture1 && pRender0);
        ASSERT_TRUE(pRender0->pin().sendBytes({0x90, 0x3C, 0x40}));
        sleepMs(50);
        std::vector<sim::UrbRecord> out = pDevice->urbs(sim::UsbRequestKind::BulkOut);
        ASSERT_FALSE(out.empty());
        // In a USB MIDI packet the high half of the first byte is the cable and the low half the
        // kind of message. Port 0 plus offset 1 gives cable 1, and a note-on gives 9, hence 0x19.
        EXPECT_EQ(out[0].bytes, (Bytes{0x19, 0x90, 0x3C, 0x40}));
        // The loopback sends cable 1 back, which is port 1's.
        EXPECT_EQ(pCapture1->pin().sink().bytes(), (Bytes{0x90, 0x3C, 0x40}));
        EXPECT_TRUE(pCapture0->pin().sink().bytes().empty());
        // The first byte 0x08 means cable 0 and note-off. It arrives on port 0, so the offset
        // applies to sending only.
        pDevice->deliverIn({0x08, 0x80, 0x3C, 0x00});
        sleepMs(50);
        EXPECT_EQ(pCapture0->pin().sink().bytes(), (Bytes{0x80, 0x3C, 0x00}));
        pRender0->close();
        pCapture0->close();
        pCapture1->close();
        EXPECT_EQ(pnp().remove(pDevice->pdo()), STATUS_SUCCESS);
    });
}

TEST_F(DriverScenario, DeviceWithoutCablesStartsWithNoPort) {
    runMain([&] {
        loadDriver();
        // Both endpoints are still present; only their cable counts are zero. The start has to
        // succeed all the same, with nothing registered.
        auto pDevice = plug(midiDevice(0x1234, 0x0001, 0, 0), std::make_unique<sim::UsbLoopbackDevice>());
        EXPECT_EQ(pnp().arrive(pDevice->pdo()), STATUS_SUCCESS);
        EXPECT_TRUE(pnp().device(pDevice->pdo())->subdevices().empty());
        EXPECT_EQ(pnp().remove(pDevice->pdo()), STATUS_SUCCESS);
    });
}

TEST_F(DriverScenario, DeviceClaimingMoreThanEightCablesGetsPortsForTheFirstEight) {
    runMain([&] {
        loadDriver();
        // Both counts are above eight, so the limit has to hold for output and input alike: the
        // larger count, 12, is cut to 8.
        auto pDevice = plug(midiDevice(0x1234, 0x0002, 12, 9), std::make_unique<sim::UsbLoopbackDevice>());
        ASSERT_EQ(pnp().arrive(pDevice->pdo()), STATUS_SUCCESS);
        std::vector<sim::Subdevice> subdevices = pnp().device(pDevice->pdo())->subdevices();
        // Must stop the test on failure, because the next check reads the element at index 7.
        ASSERT_EQ(subdevices.size(), 8u);
        EXPECT_TRUE(subdevices[7].name == subdeviceName(7));
        EXPECT_EQ(pnp().remove(pDevice->pdo()), STATUS_SUCCESS);
    });
}

TEST_F(DriverScenario, FailedDeviceCreationUndoesTheClaimAndTheNextDeviceIsAdmittedAtOnce) {
    runMain([&] {
        loadDriver();
        auto pFirst = plug("midi-1x1.desc");
        auto pNext = plug("midi-1x1.desc");
        // The functional device object cannot be made.
        kernel().pool().failNthAllocation(1, true);
        // The failure is armed after loadDriver and plug, so it strikes inside AddDevice, once the
        // device has made its claim.
        EXPECT_FALSE(NT_SUCCESS(pnp().addDevice(pFirst->pdo())));
        EXPECT_EQ(gPendingPdo, nullptr);
        EXPECT_EQ(gAddDeviceBusy, 0);
        const double beforeMs = nowMs();
        EXPECT_EQ(pnp().arrive(pNext->pdo()), STATUS_SUCCESS);
        // Less than one 20 ms step, so the next device found the claim free at its first look.
        EXPECT_LT(nowMs() - beforeMs, 20.0);
        EXPECT_EQ(pnp().remove(pNext->pdo()), STATUS_SUCCESS);
    });
}

TEST_F(DriverScenario, StartedAdapterKeepsTheExtensionsReferenceAndOnePerMiniport) {
    runMain([&] {
        loadDriver();
        auto pDevice = plug("midi-2in-3out.desc");
        ASSERT_EQ(pnp().arrive(pDevice->pdo()), STATUS_SUCCESS);
        // One reference is held by the device extension and one by each of the three miniports, 4
        // in all. A higher count would keep the adapter alive after removal, a lower one would
        // free it too early.
        EXPECT_EQ(adapterOf(pnp(), *pDevice)->mRefCount, 1 + 3);
        EXPECT_EQ(adapterOf(pnp(), *pDevice)->mCurrentPort, 3u);
        // Every name buffer ends in zero characters after the number.
        for (ULONG n = 0; n < 3; ++n) {
            const WCHAR* pName = adapterOf(pnp(), *pDevice)->mSubdeviceNames[n];
            // Checks the tail up to the end of the buffer and not just one terminator, so leftover
            // characters further on are found too.
            for (ULONG c = 15; c < kSubdeviceNameChars; ++c) {
                EXPECT_EQ(pName[c], 0) << n << " " << c;
            }
        }
        EXPECT_EQ(pnp().remove(pDevice->pdo()), STATUS_SUCCESS);
    });
}

TEST_F(DriverScenario, StartDeviceOnADeviceObjectWithoutAStackBelowCreatesNothing) {
    runMain([&] {
        // Made directly and not through the PnP manager, so nothing is attached below it. It still
        // gets an extension of the driver's size, as StartDevice expects of a device object.
        PDEVICE_OBJECT pAlone = kernel().io().createSimDevice(
            u"\\Driver\\alone", [](PDEVICE_OBJECT, PIRP pIrp) { return sim::IoManager::completeIrp(pIrp, STATUS_SUCCESS); },
            kDeviceExtensionBytes);
        // The request and the resource list can be null because the call is turned down before
        // either is needed.
        EXPECT_EQ(StartDevice(pAlone, nullptr, nullptr), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(gAddDeviceBusy, 0);
        // The PnP manager does not know this object, so the test has to delete it itself.
        kernel().io().deleteSimDevice(pAlone);
    });
}

TEST_F(DriverScenario, RestartOfOneDeviceLeavesAnotherDevicesPendingHandoverAlone) {
    runMain([&] {
        loadDriver();
        auto pFirst = plug("midi-1x1.desc");
        auto pSecond = plug("midi-1x1.desc");
        ASSERT_EQ(pnp().arrive(pFirst->pdo()), STATUS_SUCCESS);
        // The first device has to be stopped before the second one is added, so that its restart
        // falls between the second device's AddDevice and START.
        ASSERT_EQ(pnp().stop(pFirst->pdo()), STATUS_SUCCESS);
        ASSERT_EQ(pnp().addDevice(pSecond->pdo()), STATUS_SUCCESS);
        // A restart has no AddDevice before it, so the pending device at this moment is the second
        // one's. If the start took it, the first adapter would get the wrong physical device and
        // the second device's claim would be gone.
        ASSERT_EQ(pnp().start(pFirst->pdo()), STATUS_SUCCESS);
        EXPECT_EQ(adapterOf(pnp(), *pFirst)->mpPDO, pFirst->pdo());
        EXPECT_EQ(gPendingPdo, pSecond->pdo());
        EXPECT_EQ(gAddDeviceBusy, 1);
        // Only the start of the device that made the claim uses up the handover and brings the
        // count back to zero.
        ASSERT_EQ(pnp().start(pSecond->pdo()), STATUS_SUCCESS);
        EXPECT_EQ(adapterOf(pnp(), *pSecond)->mpPDO, pSecond->pdo());
        EXPECT_EQ(gAddDeviceBusy, 0);
        EXPECT_EQ(pnp().remove(pFirst->pdo()), STATUS_SUCCESS);
        EXPECT_EQ(pnp().remove(pSecond->pdo()), STATUS_SUCCESS);
    });
}

namespace {

// Whether every direction the port's filter claims moves a note through the
// loopback device: render to capture on a port with both, render to the
// wire on a render-only port. Leaves the pins closed.
::testing::AssertionResult portMovesData(sim::UsbDevice& device, sim::DMusPort& port,
                                         ULONG index, uint8_t note) {
    const Bytes message = {0x90, note, 0x7F};
    std::unique_ptr<sim::PortPin> pRender;
    if (port.openPin(kMidiRenderPin, KSDATAFORMAT_SUBTYPE_MIDI, &pRender) != STATUS_SUCCESS) {
        return ::testing::AssertionFailure() << "port " << index << " has no render pin";
    }
    pRender->pin().setState(KSSTATE_RUN);
    std::unique_ptr<sim::PortPin> pCapture;
    const bool both = port.description() == &FilterDescriptionBoth;
    if (both) {
        if (port.openPin(kCapturePinOfBoth, KSDATAFORMAT_SUBTYPE_MIDI, &pCapture) != STATUS_SUCCESS) {
            return ::testing::AssertionFailure() << "port " << index << " has no capture pin";
        }
        pCapture->pin().setState(KSSTATE_RUN);
    } else if (port.description() != &FilterDescriptionRender) {
        return ::testing::AssertionFailure() << "port " << index << " is capture-only, which this device has not";
    }
    const size_t writesBefore = device.urbs(sim::UsbRequestKind::BulkOut).size();
    const bool sent = pRender->pin().sendBytes(message);
    LARGE_INTEGER delay = relativeMs(50);
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    bool moved = false;
    if (both) {
        moved = pCapture->pin().sink().bytes() == message;
    } else {
        const Bytes packet = {uint8_t((index << 4) | 0x9), message[0], message[1], message[2]};
        const std::vector<sim::UrbRecord> writes = device.urbs(sim::UsbRequestKind::BulkOut);
        for (size_t i = writesBefore; i < writes.size() && !moved; ++i) {
            moved = std::search(writes[i].bytes.begin(), writes[i].bytes.end(), packet.begin(), packet.end()) !=
                    writes[i].bytes.end();
        }
    }
    if (pCapture) {
        pCapture->close();
    }
    pRender->close();
    if (!sent || !moved) {
        return ::testing::AssertionFailure() << "port " << index << (both ? " did not loop a note back"
                                                                          : " did not send a note to the device");
    }
    return ::testing::AssertionSuccess();
}

} // namespace

// Every allocation of a device's arrival fails in turn, from the first to
// one past the last that a clean arrival makes, for each kind of block the
// driver asks the platform for (pool, IRPs, the interface's link name),
// each kind counted on its own. For each: either the start fails and the
// device's removal leaves nothing behind (the pool holds what it held
// before), or the start succeeds and every port it installed moves data
// each way its filter claims. A start never reports success with a port
// that cannot carry data. The system's own allocations (the PnP manager's
// IRPs) are not failed: the plan is aimed at the driver.
TEST_F(DriverScenario, EveryAllocationOfAnArrivalFailingGivesAFailedStartOrWorkingPorts) {
    runMain([&] {
        loadDriver();
        auto arriveAndCheck = [&](sim::BlockKind kind, uint64_t failAt) -> uint64_t {
            SCOPED_TRACE(std::string(sim::blockKindName(kind)) + " allocation " + std::to_string(failAt) +
                         " of the arrival failing");
            auto pDevice = plug("midi-2in-3out.desc");
            const sim::PoolCounters before = kernel().pool().counters();
            if (failAt != 0) {
                kernel().pool().failNthOfKind(kind, failAt);
            }
            const NTSTATUS status = pnp().arrive(pDevice->pdo());
            const uint64_t made = kernel().pool().counters().allocations - before.allocations;
            const uint64_t failed = kernel().pool().counters().failedAllocations - before.failedAllocations;
            kernel().pool().clearFaults();
            if (!NT_SUCCESS(status)) {
                EXPECT_EQ(failed, 1u) << "a start failed with no allocation refused";
                EXPECT_EQ(pnp().device(pDevice->pdo()), nullptr);
                EXPECT_EQ(kernel().pool().counters().blocksInUse, before.blocksInUse)
                    << "a failed start left pool blocks behind";
                return made;
            }
            sim::PortClassDevice* pClassDevice = pnp().device(pDevice->pdo());
            EXPECT_NE(pClassDevice, nullptr);
            if (pClassDevice != nullptr) {
                const std::vector<sim::Subdevice> subdevices = pClassDevice->subdevices();
                EXPECT_EQ(subdevices.size(), 3u) << "a start that succeeded left out a port";
                for (ULONG i = 0; i < subdevices.size(); ++i) {
                    EXPECT_TRUE(portMovesData(*pDevice, *subdevices[i].pPort, i, uint8_t(0x40 + i)));
                }
            }
            EXPECT_EQ(pnp().remove(pDevice->pdo()), STATUS_SUCCESS);
            EXPECT_EQ(kernel().pool().counters().blocksInUse, before.blocksInUse);
            return made;
        };
        const uint64_t allocations = arriveAndCheck(sim::BlockKind::Pool, 0);
        ASSERT_GT(allocations, 10u);
        for (sim::BlockKind kind : {sim::BlockKind::Pool, sim::BlockKind::Irp, sim::BlockKind::UnicodeString}) {
            for (uint64_t n = 1; n <= allocations + 1; ++n) {
                arriveAndCheck(kind, n);
            }
        }
        // The starts refused for a port that could not have carried data
        // say which port and why: each render port's queue, and the
        // configuration request without which no pipe opens.
        for (ULONG port = 1; port <= 3; ++port) {
            EXPECT_TRUE(kernel().log().contains("createUSBMidiAdapter - port " + std::to_string(port) +
                                                " has no render queue, the start fails"))
                << port;
        }
        EXPECT_TRUE(kernel().log().contains("createUSBMidiAdapter - port 1 has no open pipe, the start fails"));
    });
}
