// Configuration discovery of the adapter, on virtual time against virtual
// devices: every descriptor file under tests/data with the cable counts,
// pipes, reads and log lines it must give; the shapes of configuration sets
// that decide how much is read and what goes into the configuration request
// (300 and 100 bytes, wTotalLength above 2048 or above what arrived,
// interface gaps, more than eight interfaces, two MIDI streaming interfaces,
// the endpoint-count quirk); the failures that stop discovery early; and
// malformed sets that must end the walk and the request cleanly.
#include "adapter/USBMidiAdapterBase.h"
#include "adapter/UsbMidiInterface.h"

#include "sim/kernel/DebugLog.h"
#include "sim/kernel/IoManager.h"
#include "sim/kernel/Pool.h"
#include "sim/usb/UsbDevice.h"
#include "support/AdapterHarness.h"
#include "support/KernelFixture.h"
#include "support/UsbConfigBuilder.h"
#include "support/UsbTestDevices.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>

using sim::UsbDevice;
using sim::UsbFaultAction;
using sim::UsbRequestKind;
using txq7test::UsbConfigBuilder;

namespace {

// Two tests share this line: it is expected exactly once when a header claims 3000 bytes, and not
// at all when one claims 200.
const char* const kTooLong = "MIDI: mConfigDescriptor.wTotalLength exceeds maximum\n";

// The device is declared by each test and outlives the run, so its recorded requests and pipes can
// still be read after discover returns. The adapter cannot: whatever is wanted from it must be
// read inside the check.
class DiscoveryTest : public txq7test::KernelTest {
protected:
    // Runs init on a fresh adapter for the device (or no PDO), hands the
    // adapter to `check` while still inside the run, and frees it.
    void discover(UsbDevice* pDevice, const std::function<void(USBMidiAdapterBase&)>& check) {
        runMain([&] {
            USBMidiAdapterBase* pAdapter = txq7test::allocateAdapter();
            // A failed ASSERT returns from this lambda only: the check is skipped, but the calling
            // test carries on with its later expectations.
            ASSERT_NE(pAdapter, nullptr);
            pAdapter->init(pDevice != nullptr ? pDevice->pdo() : nullptr);
            // An ASSERT that fails inside the check leaves only the check, so the adapter is still
            // freed below.
            check(*pAdapter);
            txq7test::freeAdapter(pAdapter);
        });
    }

    // Counts requests that reached the device, whether or not they succeeded: a read made to fail
    // still counts as 1.
    static size_t configReads(const UsbDevice& device) {
        return device.urbs(UsbRequestKind::ConfigDescriptor).size();
    }

    // Views the start of the raw bytes the adapter holds, which is separate from its
    // mConfigDescriptor copy. The reference points into the adapter, so it must not be kept past
    // the check.
    static const USB_CONFIGURATION_DESCRIPTOR& heldHeader(const USBMidiAdapterBase& adapter) {
        return *reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(adapter.mConfigData);
    }
};

struct FileCase {
    const char* file;
    ULONG inCables;
    ULONG outCables;
    UCHAR inEndpoint;  // 0: no IN pipe kept
    UCHAR outEndpoint; // 0: no OUT pipe kept
    // 1 when the whole set came with the first read, 2 when it had to be read again.
    size_t configReads;
    // The default lets rows for devices with usable pipes leave this out.
    size_t unusablePipes = 0; // pipes logged as not used
};

} // namespace

TEST_F(DiscoveryTest, EveryDescriptorFileGivesItsCablesAndPipes) {
    // Cables and pipes are independent columns. The 7-byte endpoint file keeps IN pipe 0x81 with 0
    // IN cables, and the zero-size file declares 1 IN cable but keeps no IN pipe. Neither may
    // offer a capture port.
    const FileCase cases[] = {
        {"composite-audio-midi.desc", 2, 2, 0x84, 0x04, 2},
        {"midi-1x1-zero-size-in.desc", 1, 1, 0, 0x01, 1, 1},
        {"midi-1x1.desc", 1, 1, 0x81, 0x01, 1},
        {"midi-2in-3out.desc", 2, 3, 0x82, 0x02, 1},
        {"midi-7byte-endpoints.desc", 0, 3, 0x81, 0x01, 1},
        {"midi-8x8.desc", 8, 8, 0x81, 0x01, 2},
        {"midi-after-vendor-interfaces.desc", 2, 2, 0x81, 0x01, 1},
        {"midi-quirk-one-endpoint.desc", 0, 1, 0, 0x01, 1},
    };
    // Every file in tests/data is in the table.
    std::vector<std::string> named;
    for (const FileCase& c : cases) {
        named.push_back(c.file);
    }
    // The comparison covers order as well as content, so a row for a new file must go at the place
    // where the listing returns that name.
    EXPECT_EQ(named, txq7test::testDescriptorFileNames());

    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.file);
        UsbDevice device(kernel(), txq7test::testDescriptorFile(c.file));
        // The kernel and its log are shared by all rows, so the position is noted here to look
        // only at the lines this device adds.
        const size_t logLines = kernel().log().lineCount();
        discover(&device, [&](USBMidiAdapterBase& adapter) {
            EXPECT_EQ(adapter.mNumInCables, c.inCables);
            EXPECT_EQ(adapter.mNumOutCables, c.outCables);
            EXPECT_EQ(adapter.mInPipe.EndpointAddress, c.inEndpoint);
            // Handle and address must agree: a pipe that is not kept leaves both at zero.
            EXPECT_EQ(adapter.mInPipe.PipeHandle != nullptr, c.inEndpoint != 0);
            EXPECT_EQ(adapter.mOutPipe.EndpointAddress, c.outEndpoint);
            EXPECT_EQ(adapter.mOutPipe.PipeHandle != nullptr, c.outEndpoint != 0);
            if (c.outEndpoint != 0) {
                EXPECT_EQ(adapter.mOutPipe.MaximumPacketSize, 64);
                EXPECT_EQ(adapter.mOutPipe.PipeType, UsbdPipeTypeBulk);
            }
            // The bound is inclusive on purpose: kPortsMax is one past the last port array index
            // and has to be reported as absent.
            for (ULONG port = 0; port <= kPortsMax; ++port) {
                // A port needs both a cable for it and a kept pipe. With 2 IN cables and pipe
                // 0x82, ports 0 and 1 exist and port 2 does not. Comparing with FALSE turns the
                // result into a bool that can be matched with the expression.
                EXPECT_EQ(adapter.hasCapturePort(port) != FALSE, port < c.inCables && c.inEndpoint != 0) << port;
                EXPECT_EQ(adapter.hasRenderPort(port) != FALSE, port < c.outCables && c.outEndpoint != 0) << port;
            }
            const auto& set = device.descriptors();
            // 18 bytes is the full length of a USB device descriptor, so every field is compared
            // at once.
            EXPECT_EQ(0, std::memcmp(&adapter.mDeviceDescriptor, set.device.data(), 18));
            EXPECT_EQ(size_t(adapter.mConfigDescriptor.wTotalLength), set.config.size());
            EXPECT_NE(adapter.mLinkName.Buffer, nullptr);
        });
        EXPECT_EQ(configReads(device), c.configReads);
        // Discovery of a well-formed device logs nothing (the teardown's
        // line aside); a pipe it cannot use, one line.
        size_t unusable = 0;
        for (const std::string& line : kernel().log().linesSince(logLines)) {
            // Searching backwards from position 0 can match only at the start of the line, which
            // makes this a prefix test.
            if (line.rfind("USBMidiAdapterBase::keepMidiPipes - ", 0) == 0) {
                ++unusable;
                // Without this the line would also meet the expectation below, which accepts
                // nothing but the teardown's line.
                continue;
            }
            EXPECT_EQ(line.rfind("USBMidiAdapterBase::term :", 0), 0u) << line;
        }
        EXPECT_EQ(unusable, c.unusablePipes);
        // This holds for the zero-size file too: the configuration is selected first, and an
        // unusable pipe is merely not kept.
        EXPECT_TRUE(device.configured());
    }
    // One private interface per device, registered and not enabled.
    const auto interfaces = kernel().io().deviceInterfaces();
    // Registrations pile up over the loop and remain listed after their adapters and devices are
    // gone, so the total must equal the number of rows.
    ASSERT_EQ(interfaces.size(), std::size(cases));
    for (const auto& registered : interfaces) {
        EXPECT_TRUE(IsEqualGUID(registered.classGuid, GUID_UsbMidiInterface));
        EXPECT_FALSE(registered.enabled);
        EXPECT_TRUE(registered.referenceString.empty());
    }
}

// Checks the state init leaves behind before any stream is opened or transfer sent, and that
// teardown returns the reference it took.
TEST_F(DiscoveryTest, BaseSetUpReferencesThePdoAndPreparesSixSlots) {
    UsbDevice device(kernel(), txq7test::testDescriptorFile("midi-1x1.desc"));
    // The count is taken before init because the device object may already be referenced; only the
    // difference matters, one more during the adapter's life and none after.
    const LONG before = kernel().io().referenceCount(device.pdo());
    discover(&device, [&](USBMidiAdapterBase& adapter) {
        EXPECT_EQ(adapter.mRefCount, 1);
        EXPECT_EQ(adapter.mTerminated, 0);
        EXPECT_EQ(adapter.mpPDO, device.pdo());
        EXPECT_EQ(kernel().io().referenceCount(device.pdo()), before + 1);
        EXPECT_EQ(adapter.mInPending, 0);
        EXPECT_EQ(adapter.mOutBusy, 0);
        EXPECT_EQ(adapter.mActiveStreams, 0);
        EXPECT_EQ(adapter.mpSpareIrp, nullptr);
        // Both idle events start unsignalled, although nothing is pending yet.
        EXPECT_EQ(KeReadStateEvent(&adapter.mInIdle), 0);
        EXPECT_EQ(KeReadStateEvent(&adapter.mOutIdle), 0);
        for (const UsbTransfer& slot : adapter.mInTransfers) {
            EXPECT_EQ(slot.mpOwner, &adapter);
            EXPECT_NE(slot.mpIrp, nullptr);
            EXPECT_NE(slot.mpBuffer, nullptr);
        }
        for (const UsbTransfer& slot : adapter.mOutTransfers) {
            EXPECT_NE(slot.mpIrp, nullptr);
        }
        for (ULONG port = 0; port < kPortsMax; ++port) {
            // Render queues exist for every port index straight after init, even though this
            // device has a single OUT cable, while no capture queue exists yet.
            EXPECT_EQ(adapter.mCaptureArrays[port].mpOutQ, nullptr);
            EXPECT_NE(adapter.mRenderArrays[port].mpOutQ, nullptr);
        }
        EXPECT_TRUE(adapter.isDevice(0x7C0A, 0x0101));
        EXPECT_FALSE(adapter.isDevice(0x7C0A, 0x0102));
        // This is the vendor number with its two bytes swapped, which would match if the
        // descriptor were read in the wrong byte order. The line before differs in the product
        // only.
        EXPECT_FALSE(adapter.isDevice(0x0A7C, 0x0101));
    });
    EXPECT_EQ(kernel().io().referenceCount(device.pdo()), before);
}

// Init with a null PDO must leave an adapter that can still be queried and freed.
TEST_F(DiscoveryTest, WithoutPdoNothingIsReadOrRegistered) {
    discover(nullptr, [&](USBMidiAdapterBase& adapter) {
        EXPECT_EQ(adapter.mpPDO, nullptr);
        EXPECT_EQ(adapter.mNumInCables, 0u);
        EXPECT_EQ(adapter.mNumOutCables, 0u);
        EXPECT_EQ(adapter.mInTransfers[0].mpIrp, nullptr);
        EXPECT_EQ(adapter.mInTransfers[0].mpBuffer, nullptr);
        // Registration is called directly because init reports no result to the test. The empty
        // list checked after the run covers both this call and whatever init did.
        EXPECT_EQ(adapter.registerDeviceInterface(), STATUS_NO_SUCH_DEVICE);
        EXPECT_FALSE(adapter.hasRenderPort(0));
    });
    EXPECT_TRUE(kernel().io().deviceInterfaces().empty());
}

TEST_F(DiscoveryTest, FailedReadsStopDiscovery) {
    const struct {
        const char* name;
        UsbRequestKind kind;
        // A failed device descriptor read stops discovery before any configuration read. A failed
        // configuration read is recorded once, which shows that it is not retried.
        size_t configReads;
    } cases[] = {
        {"DeviceDescriptorFails", UsbRequestKind::DeviceDescriptor, 0},
        {"ConfigurationReadFails", UsbRequestKind::ConfigDescriptor, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new device for each row keeps the injected fault and the request record from carrying
        // over.
        UsbDevice device(kernel(), txq7test::testDescriptorFile("midi-1x1.desc"));
        device.faults().add({.kind = c.kind, .action = UsbFaultAction::Fail});
        discover(&device, [&](USBMidiAdapterBase& adapter) {
            EXPECT_EQ(adapter.mNumInCables, 0u);
            EXPECT_EQ(adapter.mNumOutCables, 0u);
            EXPECT_EQ(adapter.mOutPipe.PipeHandle, nullptr);
        });
        EXPECT_EQ(configReads(device), c.configReads);
        EXPECT_TRUE(device.urbs(UsbRequestKind::SelectConfiguration).empty());
    }
    // Discovery that stops this early registers no interface, unlike a failed selection, after
    // which the interface is still registered.
    EXPECT_TRUE(kernel().io().deviceInterfaces().empty());
}

TEST_F(DiscoveryTest, ConfigurationNotSelectedLeavesBothPipesClosedButKeepsTheCables) {
    // The request midi-1x1 needs: its audio control interface without
    // endpoints and its MIDI streaming interface with two.
    const size_t requestBytes =
        offsetof(struct _URB_SELECT_CONFIGURATION, Interface) + GET_USBD_INTERFACE_SIZE(0) + GET_USBD_INTERFACE_SIZE(2);
    // Three ways to end up without a selected configuration: no memory for the request, a request
    // refused at once, and one that fails after it was left pending. The adapter must look the
    // same after each.
    const struct {
        const char* name;
        bool noMemory;
        bool pend;
        // 0 where the request was never built, so nothing reached the device; 1 where it was sent
        // and failed.
        size_t selectRequests;
    } cases[] = {
        {"RequestCannotBeBuilt", true, false, 0},
        {"RequestFailsAtOnce", false, false, 1},
        {"RequestFailsAfterPending", false, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UsbDevice device(kernel(), txq7test::testDescriptorFile("midi-1x1.desc"));
        if (c.noMemory) {
            // The fault picks allocations by exact size, so requestBytes must equal what the
            // adapter asks for. With any other size the request would be built and sent, and the
            // expected count of 0 would fail.
            kernel().pool().failAllocationsOfSize(requestBytes);
        } else {
            device.faults().add({.kind = UsbRequestKind::SelectConfiguration, .action = UsbFaultAction::Fail,
                                 .pend = c.pend});
        }
        discover(&device, [&](USBMidiAdapterBase& adapter) {
            // The cable counts come from the descriptors, not from the selection, so they survive
            // its failure. The ports are absent all the same, because they also need a pipe.
            EXPECT_EQ(adapter.mNumInCables, 1u);
            EXPECT_EQ(adapter.mNumOutCables, 1u);
            EXPECT_EQ(adapter.mInPipe.PipeHandle, nullptr);
            EXPECT_EQ(adapter.mOutPipe.PipeHandle, nullptr);
            EXPECT_EQ(adapter.mInPipe.EndpointAddress, 0);
            EXPECT_EQ(adapter.mOutPipe.EndpointAddress, 0);
            EXPECT_FALSE(adapter.hasCapturePort(0));
            EXPECT_FALSE(adapter.hasRenderPort(0));
            // The interface is registered whatever the selection gave.
            EXPECT_NE(adapter.mLinkName.Buffer, nullptr);
        });
        // The pool belongs to the shared kernel. Left in place, this fault would stop the next
        // row's request of the same size from being built, and that row expects one to be sent.
        kernel().pool().clearFaults();
        EXPECT_EQ(device.urbs(UsbRequestKind::SelectConfiguration).size(), c.selectRequests);
        EXPECT_FALSE(device.configured());
    }
}

TEST_F(DiscoveryTest, SetLongerThanTheFirstReadIsReadAgainAndWalkedWhole) {
    // 300 bytes, with the IN endpoint's cables described past byte 255.
    auto builder = UsbConfigBuilder().audioControl(0).midiStreaming(1, 2).endpoint(0x01).csEndpoint(2);
    // Padding to 285 leaves room for the 9-byte endpoint descriptor and the 6-byte one naming its
    // 2 cables, 300 in all. The IN endpoint therefore starts at offset 285, beyond what a 255-byte
    // read can bring.
    builder.padTo(300 - 9 - 6).endpoint(0x81).csEndpoint(2);
    const auto config = builder.build();
    // Guards the arithmetic above; at 255 bytes or fewer the test would no longer need a second
    // read.
    ASSERT_EQ(config.size(), 300u);
    UsbDevice device(kernel(), txq7test::usbDescriptors(config));
    discover(&device, [&](USBMidiAdapterBase& adapter) {
        EXPECT_EQ(adapter.mNumInCables, 2u);
        EXPECT_EQ(adapter.mNumOutCables, 2u);
        EXPECT_EQ(adapter.mInPipe.EndpointAddress, 0x81);
    });
    const auto reads = device.urbs(UsbRequestKind::ConfigDescriptor);
    // The entries are indexed below, so a wrong count has to end the test here.
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].requested, 255u);
    EXPECT_EQ(reads[0].bytes.size(), 255u);
    // The second read asks for the full 2048 bytes, not the 300 the header states, and starts
    // again from the beginning; the device returns just what it has.
    EXPECT_EQ(reads[1].requested, 2048u);
    EXPECT_EQ(reads[1].bytes.size(), 300u);
}

TEST_F(DiscoveryTest, SetThatFitsTheFirstReadIsReadOnce) {
    const auto config = UsbConfigBuilder()
                            .audioControl(0)
                            .midiStreaming(1, 2)
                            .endpoint(0x01)
                            .csEndpoint(1)
                            .endpoint(0x81)
                            .csEndpoint(1)
                            .padTo(100)
                            .build();
    UsbDevice device(kernel(), txq7test::usbDescriptors(config));
    discover(&device, [&](USBMidiAdapterBase& adapter) { EXPECT_EQ(adapter.mNumOutCables, 1u); });
    // All 100 bytes arrive with the first request for 255, so nothing is left to ask for.
    EXPECT_EQ(configReads(device), 1u);
}

TEST_F(DiscoveryTest, SetClaimingMoreThan2048BytesIsLoggedAndBounded) {
    // wTotalLength 3000; the device holds 2100 bytes, the cables sit at the
    // start and a descriptor straddles byte 2048.
    auto builder =
        UsbConfigBuilder().audioControl(0).midiStreaming(1, 2).endpoint(0x01).csEndpoint(3).endpoint(0x81).csEndpoint(4);
    // This descriptor covers offsets 2040 to 2059 and claims 7 cables, but only its first 8 bytes
    // can be held. The IN count must stay at the 4 declared near the start, which shows that a
    // cut-off descriptor is not counted.
    builder.padTo(2040).bytes({20, 0x25, 1, 7, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    // Three lengths are in play: 3000 claimed, 2100 present on the device and 2048 read at most.
    builder.padTo(2100).totalLength(3000);
    UsbDevice device(kernel(), txq7test::usbDescriptors(builder.build()));
    discover(&device, [&](USBMidiAdapterBase& adapter) {
        EXPECT_EQ(adapter.mNumOutCables, 3u);
        EXPECT_EQ(adapter.mNumInCables, 4u);
        // What the request and the bus read is bounded to what was held.
        EXPECT_EQ(USHORT(heldHeader(adapter).wTotalLength), 2048);
        // An oversized claim is no reason to give up: the bounded request is still accepted and
        // its pipes are kept.
        EXPECT_NE(adapter.mOutPipe.PipeHandle, nullptr);
    });
    EXPECT_EQ(kernel().log().count(kTooLong), 1u);
    EXPECT_EQ(configReads(device), 2u);
}

TEST_F(DiscoveryTest, SetClaimingMoreThanArrivedIsBoundedToWhatArrived) {
    // The header says 200; the device returns its 120 bytes.
    const auto config = UsbConfigBuilder()
                            .audioControl(0)
                            .midiStreaming(1, 2)
                            .endpoint(0x01)
                            .csEndpoint(1)
                            .endpoint(0x81)
                            .csEndpoint(1)
                            .padTo(120)
                            .totalLength(200)
                            .build();
    UsbDevice device(kernel(), txq7test::usbDescriptors(config));
    discover(&device, [&](USBMidiAdapterBase& adapter) {
        // Both the raw bytes and the separate header copy are corrected from 200 to 120, so code
        // reading either sees the same length.
        EXPECT_EQ(USHORT(heldHeader(adapter).wTotalLength), 120);
        EXPECT_EQ(USHORT(adapter.mConfigDescriptor.wTotalLength), 120);
        EXPECT_NE(adapter.mInPipe.PipeHandle, nullptr);
    });
    // The second read happens although 200 is below 255: the first brought only 120 bytes, fewer
    // than the header claims.
    EXPECT_EQ(configReads(device), 2u);
    // The message is about the 2048-byte limit, which 200 does not exceed; a short answer is
    // bounded without it.
    EXPECT_EQ(kernel().log().count(kTooLong), 0u);
}

// The interface and its endpoints are present in the bytes, but the header's interface count is
// set to 0. The count decides, so the cables described there are not taken.
TEST_F(DiscoveryTest, NoInterfacesDeclaredMeansNoCables) {
    const auto config = UsbConfigBuilder()
                            .midiStreaming(0, 2)
                            .endpoint(0x01)
                            .csEndpoint(1)
                            .endpoint(0x81)
                            .csEndpoint(1)
                            .numInterfaces(0)
                            .build();
    UsbDevice device(kernel(), txq7test::usbDescriptors(config));
    discover(&device, [&](USBMidiAdapterBase& adapter) {
        EXPECT_EQ(adapter.mNumInCables, 0u);
        EXPECT_EQ(adapter.mNumOutCables, 0u);
        EXPECT_FALSE(adapter.hasCapturePort(0));
    });
}

TEST_F(DiscoveryTest, RequestNamesConsecutiveInterfacesOnlyAndAtMostEight) {
    // Builds the given number of vendor-class interfaces without endpoints, numbered from 0, so
    // the MIDI streaming interface that follows lands at a chosen position in the request.
    auto interfacesBefore = [](uint8_t count) {
        UsbConfigBuilder builder;
        for (uint8_t number = 0; number < count; ++number) {
            builder.interface(number, 0, 0, 0xFF, 0);
        }
        return builder;
    };
    const struct {
        const char* name;
        std::vector<uint8_t> config;
        UCHAR outEndpoint; // 0: the MIDI streaming interface was not in the request
    } cases[] = {
        {"GapAfterInterfaceOne",
         UsbConfigBuilder()
             .audioControl(0)
             .midiStreaming(1, 1)
             .endpoint(0x01)
             .csEndpoint(1)
             .midiStreaming(3, 1)
             .endpoint(0x02)
             .csEndpoint(1)
             .build(),
         0x01},
        {"MidiStreamingAsTheEighthInterface",
         interfacesBefore(7)
             .midiStreaming(7, 1)
             .endpoint(0x01)
             .csEndpoint(1)
             .interface(8, 0, 0, 0xFF, 0)
             .interface(9, 0, 0, 0xFF, 0)
             .build(),
         0x01},
        {"MidiStreamingAsTheNinthInterface",
         interfacesBefore(8).midiStreaming(8, 1).endpoint(0x01).csEndpoint(1).interface(9, 0, 0, 0xFF, 0).build(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UsbDevice device(kernel(), txq7test::usbDescriptors(c.config));
        discover(&device, [&](USBMidiAdapterBase& adapter) {
            // In the gap row the numbers run 0, 1, 3, so the request ends after 1. Had interface 3
            // been included, its 0x02 would have replaced 0x01, since the last usable pipe is
            // kept.
            EXPECT_EQ(adapter.mOutPipe.EndpointAddress, c.outEndpoint);
            // The descriptors are walked past the request's limit, so the ninth interface's cable
            // counts even though its pipe is never opened. In the gap row, two interfaces with one
            // cable each do not add up to 2.
            EXPECT_EQ(adapter.mNumOutCables, 1u);
        });
        EXPECT_EQ(device.pipes().size(), c.outEndpoint != 0 ? 1u : 0u);
        // The selection succeeds even when the MIDI streaming interface was left out of it.
        EXPECT_TRUE(device.configured());
    }
}

TEST_F(DiscoveryTest, TheLastMidiStreamingInterfacesUsablePipesAreKept) {
    // The second interface's pipes replace the first's, unless their packets
    // cannot hold a USB-MIDI packet: then the first's stay in use.
    const struct {
        uint16_t secondPacketBytes;
        UCHAR inEndpoint;
        UCHAR outEndpoint;
    } cases[] = {{64, 0x82, 0x02}, {0, 0x81, 0x01}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secondPacketBytes);
        const auto config = UsbConfigBuilder()
                                .midiStreaming(0, 2)
                                .endpoint(0x01)
                                .csEndpoint(1)
                                .endpoint(0x81)
                                .csEndpoint(1)
                                .midiStreaming(1, 2)
                                .endpoint(0x02, 9, c.secondPacketBytes)
                                .csEndpoint(2)
                                .endpoint(0x82, 9, c.secondPacketBytes)
                                .csEndpoint(2)
                                .build();
        UsbDevice device(kernel(), txq7test::usbDescriptors(config));
        discover(&device, [&](USBMidiAdapterBase& adapter) {
            EXPECT_EQ(adapter.mInPipe.EndpointAddress, c.inEndpoint);
            EXPECT_EQ(adapter.mOutPipe.EndpointAddress, c.outEndpoint);
            EXPECT_TRUE(adapter.hasCapturePort(0));
            EXPECT_TRUE(adapter.hasRenderPort(0));
        });
        // The bus opens both interfaces' pipes in either row, so the choice between them is made
        // by the adapter afterwards, not by what was requested.
        EXPECT_EQ(device.pipes().size(), 4u);
    }
}

TEST_F(DiscoveryTest, OnlyBulkPipesOfTheMidiInterfaceAreKept) {
    // An interrupt IN endpoint after the bulk ones (as some devices add for
    // status) and an isochronous OUT one: the bulk pipes stay the MIDI pipes.
    const auto config = UsbConfigBuilder()
                            .midiStreaming(0, 4)
                            .endpoint(0x01)
                            .csEndpoint(1)
                            .endpoint(0x81)
                            .csEndpoint(1)
                            .endpoint(0x8F, 7, 8, 3)
                            .endpoint(0x0E, 7, 64, 1)
                            .build();
    UsbDevice device(kernel(), txq7test::usbDescriptors(config));
    discover(&device, [&](USBMidiAdapterBase& adapter) {
        // The two extra endpoints come last and have packets of 8 and 64 bytes, large enough for a
        // MIDI packet. Their transfer type alone rules them out; without that check, keeping the
        // last pipe of each direction would pick 0x8F and 0x0E.
        EXPECT_EQ(adapter.mInPipe.EndpointAddress, 0x81);
        EXPECT_EQ(adapter.mOutPipe.EndpointAddress, 0x01);
        EXPECT_EQ(adapter.mInPipe.PipeType, UsbdPipeTypeBulk);
        EXPECT_EQ(adapter.mOutPipe.PipeType, UsbdPipeTypeBulk);
    });
    // All four were opened, so the other two were passed over when the adapter chose, not missing
    // from the configuration.
    EXPECT_EQ(device.pipes().size(), 4u);
}

struct PipeSizeCase {
    const char* name;
    uint16_t inPacketBytes;
    uint16_t outPacketBytes;
    std::vector<std::string> lines; // the log lines, in order
};

class UnusablePipe : public DiscoveryTest, public ::testing::WithParamInterface<PipeSizeCase> {};

// A pipe whose packets cannot hold one 4-byte USB-MIDI packet would make
// every read an empty transfer that completes and is armed again at once:
// it is not kept, so its direction's ports are absent, and it is logged.
TEST_P(UnusablePipe, PipeTooSmallForOnePacketIsNotKeptAndIsLoggedOnce) {
    const PipeSizeCase& c = GetParam();
    const auto config = UsbConfigBuilder()
                            .midiStreaming(0, 2)
                            .endpoint(0x01, 9, c.outPacketBytes)
                            .csEndpoint(2)
                            .endpoint(0x81, 9, c.inPacketBytes)
                            .csEndpoint(2)
                            .build();
    UsbDevice device(kernel(), txq7test::usbDescriptors(config));
    const size_t logLines = kernel().log().lineCount();
    // The limit is inclusive: with 4-byte packets a pipe is kept, with 3-byte packets it is not.
    const bool inKept = c.inPacketBytes >= kMidiPacketBytes;
    const bool outKept = c.outPacketBytes >= kMidiPacketBytes;
    discover(&device, [&](USBMidiAdapterBase& adapter) {
        EXPECT_EQ(adapter.mInPipe.PipeHandle != nullptr, inKept);
        EXPECT_EQ(adapter.mOutPipe.PipeHandle != nullptr, outKept);
        // Each endpoint declares 2 cables, so both ports of a direction must appear or vanish
        // together with its pipe.
        for (ULONG port = 0; port < 2; ++port) {
            EXPECT_EQ(adapter.hasCapturePort(port) != FALSE, inKept) << port;
            EXPECT_EQ(adapter.hasRenderPort(port) != FALSE, outKept) << port;
        }
    });
    std::vector<std::string> lines;
    for (const std::string& line : kernel().log().linesSince(logLines)) {
        if (line.rfind("USBMidiAdapterBase::term :", 0) != 0) {
            lines.push_back(line);
        }
    }
    // Comparing the whole list checks the wording, the order and that no line is repeated; an
    // empty list means a usable pair logs nothing.
    EXPECT_EQ(lines, c.lines);
}

// Sizes 3 and 4 sit on either side of the limit. With both pipes unusable, the OUT line comes
// first because endpoint 0x01 precedes 0x81 in the configuration.
INSTANTIATE_TEST_SUITE_P(
    Sizes, UnusablePipe,
    ::testing::Values(
        PipeSizeCase{"InZero", 0, 64, {"USBMidiAdapterBase::keepMidiPipes - endpoint 0x81 has MaximumPacketSize 0, not used"}},
        PipeSizeCase{"InThree", 3, 64, {"USBMidiAdapterBase::keepMidiPipes - endpoint 0x81 has MaximumPacketSize 3, not used"}},
        PipeSizeCase{"InFourIsEnough", 4, 64, {}},
        PipeSizeCase{"OutZero", 64, 0, {"USBMidiAdapterBase::keepMidiPipes - endpoint 0x01 has MaximumPacketSize 0, not used"}},
        PipeSizeCase{"BothZero", 0, 0,
                     {"USBMidiAdapterBase::keepMidiPipes - endpoint 0x01 has MaximumPacketSize 0, not used",
                      "USBMidiAdapterBase::keepMidiPipes - endpoint 0x81 has MaximumPacketSize 0, not used"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DiscoveryTest, EndpointCountQuirkConfiguresOnePipeAndOnlyForItsDevices) {
    const auto quirk = txq7test::testDescriptorFile("midi-quirk-one-endpoint.desc");
    {
        UsbDevice device(kernel(), quirk);
        discover(&device, [&](USBMidiAdapterBase& adapter) {
            // Skips the 9-byte configuration header, the 9-byte audio control interface and its
            // 9-byte class descriptor, to reach the MIDI streaming interface at offset 27. The
            // subclass check below confirms the position before the count is read.
            const auto* pInterface = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(adapter.mConfigData + 9 + 9 + 9);
            ASSERT_EQ(pInterface->bInterfaceSubClass, 3);
            // The count is lowered in the adapter's own copy of the descriptors; the device's
            // bytes still declare the endpoint it lacks, as the second half of the test relies on.
            EXPECT_EQ(pInterface->bNumEndpoints, 1);
            EXPECT_TRUE(adapter.hasRenderPort(0));
        });
        EXPECT_EQ(device.pipes().size(), 1u);
    }
    {
        // The same bytes on another product: the request asks for a pipe the
        // device lacks, the bus refuses it, and no pipe is kept.
        sim::UsbDescriptorSet other = quirk;
        // Byte 10 is the low byte of idProduct, so the vendor stays the same and only the product
        // stops matching.
        other.device[10] = 0x0F;
        UsbDevice device(kernel(), other);
        discover(&device, [&](USBMidiAdapterBase& adapter) {
            EXPECT_EQ(adapter.mNumOutCables, 1u);
            EXPECT_EQ(adapter.mOutPipe.PipeHandle, nullptr);
            EXPECT_FALSE(adapter.hasRenderPort(0));
        });
        EXPECT_FALSE(device.configured());
    }
}

TEST_F(DiscoveryTest, EveryQuirkTableEntryGetsTheQuirk) {
    // Runs through the table itself, so an entry added later is covered without a change here.
    for (const UsbDeviceId& id : kEndpointCountQuirkDevices) {
        auto set = txq7test::testDescriptorFile("midi-1x1.desc");
        // Bytes 8 to 11 of a device descriptor hold idVendor and then idProduct, low byte first:
        // an ID of 0x1234 is stored as 0x34, 0x12.
        set.device[8] = uint8_t(id.idVendor);
        set.device[9] = uint8_t(id.idVendor >> 8);
        set.device[10] = uint8_t(id.idProduct);
        set.device[11] = uint8_t(id.idProduct >> 8);
        UsbDevice device(kernel(), set);
        discover(&device, [&](USBMidiAdapterBase& adapter) {
            EXPECT_TRUE(adapter.isDeviceInTable(kEndpointCountQuirkDevices, ARRAYSIZE(kEndpointCountQuirkDevices)));
        });
        // Its 2-endpoint MIDI streaming interface was cut to one pipe.
        EXPECT_EQ(device.pipes().size(), 1u);
    }
}

TEST_F(DiscoveryTest, MalformedSetsEndTheWalkAndTheRequestCleanly) {
    const struct {
        const char* name;
        std::vector<uint8_t> config;
        ULONG outCables;
        // False only where the very first interface descriptor is too short, which leaves no
        // interface to put in the request.
        bool configured;
    } cases[] = {
        {"ZeroLengthDescriptorAfterTheCables",
         UsbConfigBuilder().midiStreaming(0, 1).endpoint(0x01).csEndpoint(2).bytes({0, 4, 1, 0, 1, 1, 3, 0, 0}).build(),
         2, true},
        {"ShortInterfaceDescriptorEndsTheList",
         UsbConfigBuilder().midiStreaming(0, 1).endpoint(0x01).csEndpoint(2).bytes({5, 4, 1, 0, 2, 1, 3, 0, 0}).build(),
         2, true},
        {"FirstInterfaceDescriptorIsShort",
         UsbConfigBuilder().bytes({5, 4, 0, 0, 2, 1, 3, 0, 0}).midiStreaming(0, 1).endpoint(0x01).csEndpoint(2).build(),
         0, false},
        {"InterfaceReachingPastTheEnd",
         UsbConfigBuilder().midiStreaming(0, 1).endpoint(0x01).csEndpoint(2).bytes({30, 4, 1, 0, 2, 1, 3, 0, 0}).build(),
         2, true},
        {"CableCountAboveEight", UsbConfigBuilder().midiStreaming(0, 1).endpoint(0x01).csEndpoint(12).build(),
         kEndpointCablesMax, true},
    };
    // A zero-length descriptor would hold a walk that advances by bLength in place for good, so
    // simply returning is part of what is tested. Cables found before the bad descriptor are kept,
    // and a claimed 12 is cut to kEndpointCablesMax.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UsbDevice device(kernel(), txq7test::usbDescriptors(c.config));
        discover(&device, [&](USBMidiAdapterBase& adapter) { EXPECT_EQ(adapter.mNumOutCables, c.outCables); });
        EXPECT_EQ(device.configured(), c.configured);
    }
}
