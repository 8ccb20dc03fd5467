// The simulated USB bus as the driver meets it: descriptor reads, the
// configuration request (what it fills in, what it refuses, handles going
// stale), and bulk transfers (pending, completion at DISPATCH_LEVEL from the
// bus's own device actions in FIFO order per endpoint, cancel, unplug). Each
// test drives a virtual device built from a descriptor file through IRPs
// sent by hand, on virtual time; and the device's destruction while one of
// its actions runs.
#include "sim/usb/UsbDevice.h"

#include "sim/kernel/IoManager.h"
#include "support/KernelFixture.h"
#include "support/UsbBulkCall.h"
#include "support/UsbConfigBuilder.h"
#include "support/UsbTestDevices.h"
#include "usb/KernelWait.h"
#include "usb/UsbRequests.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

using sim::UsbDevice;
using sim::UsbFaultAction;
using sim::UsbRequestKind;
using txq7test::UsbBulkCall;

namespace {

// The helpers leave the device in the caller's hands, so a test can configure one device
// repeatedly and keep the pipes of each round side by side.
class UsbDeviceTest : public txq7test::KernelTest {
protected:
    // Configures the device (all interfaces) and returns its pipes.
    std::vector<USBD_PIPE_INFORMATION> configure(UsbDevice& device) {
        txq7test::UsbSelection selection = txq7test::selectConfiguration(device.pdo(), mConfig);
        EXPECT_EQ(selection.status, STATUS_SUCCESS);
        return selection.pipes;
    }

    // Finds the handle by endpoint address, so tests do not depend on the order of the pipes. A
    // miss records a failure and returns null, and the test carries on with that null handle.
    static USBD_PIPE_HANDLE pipeOf(const std::vector<USBD_PIPE_INFORMATION>& pipes, UCHAR address) {
        for (const auto& pipe : pipes) {
            if (pipe.EndpointAddress == address) {
                return pipe.PipeHandle;
            }
        }
        // The cast prints the address as a number; a UCHAR would be streamed as a character.
        ADD_FAILURE() << "no pipe for endpoint " << int(address);
        return nullptr;
    }

    // Starts empty and is handed to the selection helper on each round. As a member it outlives
    // the call to configure().
    std::vector<uint8_t> mConfig;
};

} // namespace

// The three reads share one buffer, each starting at its front. The return value is the count
// delivered: a request for 4 bytes gives 4, while one for 300 gives 101, the whole set.
TEST_F(UsbDeviceTest, DescriptorReadsCopyWhatWasAskedUpToWhatTheDeviceHolds) {
    UsbDevice device(kernel(), txq7test::testDescriptorFile("midi-1x1.desc"));
    runMain([&] {
        std::vector<UCHAR> buffer(300, 0);
        EXPECT_EQ(USB::getConfigDescriptor(device.pdo(), buffer.data(), 4), 4u);
        EXPECT_EQ(USB::getConfigDescriptor(device.pdo(), buffer.data(), 300), 101u);
        EXPECT_TRUE(USB::getDeviceDescriptor(device.pdo(), buffer.data()));
        EXPECT_EQ(std::vector<UCHAR>(buffer.begin(), buffer.begin() + 18), device.descriptors().device);
    });
    // The log holds one entry per read, in the order sent, so index 1 is the 300-byte request. The
    // length asked for and the bytes delivered are kept apart, which is what lets a short answer
    // be recognized.
    const auto urbs = device.urbs();
    ASSERT_EQ(urbs.size(), 3u);
    EXPECT_EQ(urbs[1].requested, 300u);
    EXPECT_EQ(urbs[1].bytes.size(), 101u);
    EXPECT_TRUE(urbs[1].pended);
    EXPECT_TRUE(urbs[1].in);
}

// Interface 0 is the audio-control interface, which has no endpoints: it must still receive a
// handle, with a pipe count of zero. Interface 1 is the MIDI-streaming one and owns both pipes.
TEST_F(UsbDeviceTest, SelectConfigurationFillsEveryInterfaceAndPipe) {
    UsbDevice device(kernel(), txq7test::testDescriptorFile("midi-2in-3out.desc"));
    runMain([&] {
        txq7test::UsbSelection selection = txq7test::selectConfiguration(device.pdo(), mConfig);
        ASSERT_EQ(selection.status, STATUS_SUCCESS);
        ASSERT_EQ(selection.interfaces.size(), 2u);
        EXPECT_NE(selection.interfaces[0].InterfaceHandle, nullptr);
        EXPECT_EQ(selection.interfaces[0].Class, 1);
        EXPECT_EQ(selection.interfaces[0].SubClass, 1);
        EXPECT_EQ(selection.interfaces[0].NumberOfPipes, 0u);
        EXPECT_EQ(selection.interfaces[1].SubClass, 3);
        EXPECT_EQ(selection.interfaces[1].NumberOfPipes, 2u);
        ASSERT_EQ(selection.pipes.size(), 2u);
        EXPECT_EQ(selection.pipes[0].EndpointAddress, 0x02);
        // Bit 7 of an endpoint address marks the IN direction, so 0x02 and 0x82 are two different
        // pipes with the same endpoint number.
        EXPECT_EQ(selection.pipes[1].EndpointAddress, 0x82);
        for (const auto& pipe : selection.pipes) {
            EXPECT_EQ(pipe.MaximumPacketSize, 64);
            EXPECT_EQ(pipe.PipeType, UsbdPipeTypeBulk);
            EXPECT_EQ(pipe.Interval, 0);
            EXPECT_NE(pipe.PipeHandle, nullptr);
        }
        // A transfer names its target by handle alone, so the two directions may not share one.
        EXPECT_NE(selection.pipes[0].PipeHandle, selection.pipes[1].PipeHandle);
    });
    EXPECT_TRUE(device.configured());
    EXPECT_EQ(device.pipes().size(), 2u);
}

TEST_F(UsbDeviceTest, SelectConfigurationAcceptsAListOfFewerInterfaces) {
    UsbDevice device(kernel(), txq7test::testDescriptorFile("composite-audio-midi.desc"));
    runMain([&] {
        // The list has a single entry, and the outcome holds just the two pipes 0x04 and 0x84, so
        // interfaces that were not asked for contribute none.
        txq7test::UsbSelection selection = txq7test::selectConfiguration(device.pdo(), mConfig, {3});
        ASSERT_EQ(selection.status, STATUS_SUCCESS);
        ASSERT_EQ(selection.pipes.size(), 2u);
        EXPECT_EQ(selection.pipes[0].EndpointAddress, 0x04);
        EXPECT_EQ(selection.pipes[1].EndpointAddress, 0x84);
    });
}

// Both rounds select the same configuration and look up the same endpoint 0x01, so only the age of
// the handle decides. The live transfer at the end also shows that the two refusals did not
// disturb the current pipe.
TEST_F(UsbDeviceTest, ReselectionMakesEarlierPipeHandlesStale) {
    UsbDevice device(kernel(), txq7test::testDescriptorFile("midi-1x1.desc"));
    runMain([&] {
        const auto first = configure(device);
        const auto second = configure(device);
        auto stale = UsbBulkCall::out(pipeOf(first, 0x01), {0x09, 0x90, 0x40, 0x7F});
        EXPECT_EQ(stale->send(device.pdo()), STATUS_INVALID_PARAMETER);
        EXPECT_TRUE(stale->done()); // at once, without pending
        EXPECT_EQ(stale->urb().Hdr.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
        auto none = UsbBulkCall::out(nullptr, {0x09, 0x90, 0x40, 0x7F});
        EXPECT_EQ(none->send(device.pdo()), STATUS_INVALID_PARAMETER);
        auto live = UsbBulkCall::out(pipeOf(second, 0x01), {0x09, 0x90, 0x40, 0x7F});
        EXPECT_EQ(live->send(device.pdo()), STATUS_PENDING);
        sleepMs(5);
        EXPECT_EQ(live->status(), STATUS_SUCCESS);
    });
}

// The cases come in two kinds. An edit changes the descriptor copy before the request is built
// from it; a corruption changes the finished request. Both must be refused without touching the
// configuration that is already selected.
TEST_F(UsbDeviceTest, SelectConfigurationRefusesRequestsThatDoNotMatchTheDevice) {
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>& config)> edit; // on the copy the request points at
        std::function<void(PURB pUrb)> corrupt;                 // on the request itself
    };
    const std::vector<Case> cases = {
        {"WrongConfigurationValue", [](std::vector<uint8_t>& config) { config[5] = 7; }, nullptr},
        {"MorePipesThanEndpointDescriptors", [](std::vector<uint8_t>& config) { config[9 + 9 + 9 + 4] = 3; }, nullptr},
        {"NotAConfigurationDescriptor", [](std::vector<uint8_t>& config) { config[1] = 4; }, nullptr},
        {"InterfaceTheDeviceLacks", nullptr,
         [](PURB pUrb) { pUrb->UrbSelectConfiguration.Interface.InterfaceNumber = 9; }},
        {"RecordLongerThanTheRequest", nullptr,
         [](PURB pUrb) { pUrb->UrbSelectConfiguration.Interface.Length = 4000; }},
        {"PipeCountBeyondTheRecord", nullptr,
         [](PURB pUrb) { pUrb->UrbSelectConfiguration.Interface.NumberOfPipes = 40; }},
    };
    UsbDevice device(kernel(), txq7test::testDescriptorFile("midi-1x1.desc"));
    runMain([&] {
        // The handles are taken once, before the loop, so each case also proves that the refusals
        // before it left them valid.
        const auto pipes = configure(device);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // A fresh copy per case keeps one edit from leaking into the next. It has to live
            // until the request has been sent, because the request points into it.
            std::vector<uint8_t> config = device.descriptors().config;
            if (c.edit) {
                c.edit(config);
            }
            auto* pConfig = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
            // The interfaces are looked up in the edited copy by number, with -1 meaning any value
            // for the other criteria. The entry with a null descriptor ends the list.
            USBD_INTERFACE_LIST_ENTRY list[3] = {
                {USBD_ParseConfigurationDescriptorEx(pConfig, pConfig, 0, -1, -1, -1, -1), nullptr},
                {USBD_ParseConfigurationDescriptorEx(pConfig, pConfig, 1, -1, -1, -1, -1), nullptr},
                {nullptr, nullptr}};
            PURB pUrb = USBD_CreateConfigurationRequestEx(pConfig, list);
            ASSERT_NE(pUrb, nullptr);
            // This must follow the creation, which would otherwise write its own values over the
            // altered fields. The fields belong to the first interface record in the request.
            if (c.corrupt) {
                c.corrupt(pUrb);
            }
            // The refusal has to show at both levels, in the status of the IRP and in the status
            // inside the URB, since callers may look at either.
            EXPECT_FALSE(NT_SUCCESS(USB::sendAndWait(pUrb, device.pdo())));
            EXPECT_FALSE(USBD_SUCCESS(pUrb->UrbHeader.Status));
            // The creation routine allocates the request from pool and the caller owns it, so it
            // is freed here once the send has finished with it.
            ExFreePoolWithTag(pUrb, 0);
            // The configuration in place stays.
            auto call = UsbBulkCall::out(pipeOf(pipes, 0x01), {0x09, 0x90, 0x40, 0x7F});
            EXPECT_EQ(call->send(device.pdo()), STATUS_PENDING);
            sleepMs(5);
            EXPECT_EQ(call->status(), STATUS_SUCCESS);
        }
    });
}

TEST_F(UsbDeviceTest, SelectingFromMoreBytesThanTheDeviceReturnedIsAMisuse) {
    UsbDevice device(kernel(), txq7test::testDescriptorFile("midi-8x8.desc"));
    // The fault cuts the answer to the descriptor read, not the descriptors of the device itself,
    // so the header still announces the full length.
    device.faults().add({.kind = UsbRequestKind::ConfigDescriptor, .action = UsbFaultAction::Truncate, .bytes = 255});
    runMain([&] {
        // The set is 325 bytes and its header says so, but only 255 arrive.
        std::vector<uint8_t> config;
        // The returned status is dropped on purpose of the check below: the outcome that counts is
        // the verifier record.
        txq7test::selectConfiguration(device.pdo(), config);
    });
    expectVerifierRecord("usb.select-config-beyond-received");
}

TEST_F(UsbDeviceTest, BulkTransfersPendAndCompleteAtDispatchLevelInOrderPerEndpoint) {
    UsbDevice device(kernel(), txq7test::testDescriptorFile("midi-1x1.desc"));
    runMain([&] {
        const auto pipes = configure(device);
        std::vector<std::unique_ptr<UsbBulkCall>> calls;
        for (int i = 0; i < 3; ++i) {
            // The sizes fall from 192 to 128 to 64 bytes, that is 3, 2 and 1 packets. Were the
            // transfers to run side by side, the last would finish first, so the order checked
            // below proves that they queue. The fill value tells the transfers apart.
            calls.push_back(UsbBulkCall::out(pipeOf(pipes, 0x01), std::vector<uint8_t>(64 * (3 - i), uint8_t(i))));
            EXPECT_EQ(calls.back()->send(device.pdo()), STATUS_PENDING);
            // Sending takes no virtual time, so a transfer that were already done here would have
            // completed inside the call.
            EXPECT_FALSE(calls.back()->done());
        }
        sleepMs(20);
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(calls[i]->status(), STATUS_SUCCESS);
            EXPECT_EQ(calls[i]->completedAtIrql(), DISPATCH_LEVEL);
            EXPECT_EQ(calls[i]->transferred(), 64u * (3 - i));
            if (i > 0) {
                EXPECT_GT(calls[i]->order(), calls[i - 1]->order());
                EXPECT_GT(calls[i]->completedAt100ns(), calls[i - 1]->completedAt100ns());
            }
        }
    });
    // The log is filtered by kind, which leaves out the requests made while configuring. Its first
    // entry is the 192-byte transfer filled with zeros.
    const auto outs = device.urbs(UsbRequestKind::BulkOut);
    ASSERT_EQ(outs.size(), 3u);
    EXPECT_EQ(outs[0].endpoint, 0x01);
    EXPECT_FALSE(outs[0].in);
    EXPECT_EQ(outs[0].bytes, std::vector<uint8_t>(192, 0));
}

TEST_F(UsbDeviceTest, BulkTransferAgainstThePipeDirectionFailsAtOnce) {
    UsbDevice device(kernel(), txq7test::testDescriptorFile("midi-1x1.desc"));
    runMain([&] {
        const auto pipes = configure(device);
        // Endpoint 0x01 is an OUT pipe and the handle is valid, so the direction is the sole
        // reason for the refusal.
        auto call = UsbBulkCall::in(pipeOf(pipes, 0x01), 64);
        EXPECT_EQ(call->send(device.pdo()), STATUS_INVALID_PARAMETER);
        EXPECT_TRUE(call->done());
    });
}

// Reads take what the device holds up to their length, in order. A device
// puts whole event packets into each transfer: a read whose length is not a
// multiple of 4 (an endpoint of 1023-byte packets) gets the whole packets
// that fit, and the next read starts on a packet.
TEST_F(UsbDeviceTest, ReadsTakeWhatTheDeviceHoldsUpToTheirLengthInWholePackets) {
    struct Case {
        ULONG firstLength;
        size_t firstGets;
    };
    UsbDevice device(kernel(), txq7test::testDescriptorFile("midi-1x1.desc"));
    runMain([&] {
        const auto pipes = configure(device);
        for (const Case c : {Case{8, 8}, Case{10, 8}}) {
            SCOPED_TRACE(c.firstLength);
            auto first = UsbBulkCall::in(pipeOf(pipes, 0x81), c.firstLength);
            auto second = UsbBulkCall::in(pipeOf(pipes, 0x81), 64);
            EXPECT_EQ(first->send(device.pdo()), STATUS_PENDING);
            EXPECT_EQ(second->send(device.pdo()), STATUS_PENDING);
            sleepMs(10);
            EXPECT_FALSE(first->done()); // nothing to read yet
            std::vector<uint8_t> sent(20);
            for (size_t i = 0; i < sent.size(); ++i) {
                sent[i] = uint8_t(i);
            }
            device.deliverIn(sent);
            sleepMs(10);
            EXPECT_EQ(first->received(), std::vector<uint8_t>(sent.begin(), sent.begin() + long(c.firstGets)));
            EXPECT_EQ(second->received(), std::vector<uint8_t>(sent.begin() + long(c.firstGets), sent.end()));
            EXPECT_EQ(first->completedAtIrql(), DISPATCH_LEVEL);
        }
    });
}

// A transfer handed over whole reaches the host as the device sent it: one
// read each, however odd its length, an empty one as a read with no data,
// bytes handed over as a stream before it in reads of their own, and one
// longer than the read in pieces of the read's length.
TEST_F(UsbDeviceTest, WholeTransfersKeepTheirBoundariesInTheReads) {
    using Bytes = std::vector<uint8_t>;
    UsbDevice device(kernel(), txq7test::testDescriptorFile("midi-1x1.desc"));
    runMain([&] {
        const auto pipes = configure(device);
        const Bytes stream = {0x09, 0x90, 0x40, 0x01, 0x09, 0x90, 0x40, 0x02};
        const Bytes odd = {0x09, 0x90, 0x40, 0x03, 0x09};
        const Bytes packet = {0x09, 0x80, 0x40, 0x00};
        Bytes longer(70);
        for (size_t i = 0; i < longer.size(); ++i) {
            longer[i] = uint8_t(i);
        }
        device.deliverIn(stream);
        device.deliverInTransfer(odd);
        device.deliverInTransfer({});
        device.deliverInTransfer(packet);
        device.deliverInTransfer(longer);
        device.deliverIn(packet);
        const std::vector<Bytes> expected = {stream, odd, {}, packet, Bytes(longer.begin(), longer.begin() + 64),
                                             Bytes(longer.begin() + 64, longer.end()), packet};
        for (size_t n = 0; n < expected.size(); ++n) {
            SCOPED_TRACE(n);
            auto read = UsbBulkCall::in(pipeOf(pipes, 0x81), 64);
            read->send(device.pdo());
            sleepMs(2);
            ASSERT_TRUE(read->done());
            EXPECT_EQ(read->status(), STATUS_SUCCESS);
            EXPECT_EQ(read->received(), expected[n]);
        }
        EXPECT_EQ(device.heldInBytes(), 0u);
    });
}

// A delivery that is due but whose action has not run yet (held here on the
// IN processor, as a busy processor would keep it) is not overtaken by bytes
// handed over for now from elsewhere: a loopback passes each OUT transfer on
// from the OUT processor, and its transfers must come back in order.
TEST_F(UsbDeviceTest, BytesDueNowWaitBehindAnEarlierDeliveryThatHasNotRunYet) {
    UsbDevice device(kernel(), txq7test::testDescriptorFile("midi-1x1.desc"));
    runMain([&] {
        const auto pipes = configure(device);
        auto read = UsbBulkCall::in(pipeOf(pipes, 0x81), 64);
        ASSERT_EQ(read->send(device.pdo()), STATUS_PENDING);
        const std::vector<uint8_t> earlier = {0x09, 0x90, 0x40, 0x01};
        const std::vector<uint8_t> later = {0x09, 0x90, 0x40, 0x02};
        // Arming must come before the delivery is scheduled, or its action could run without being
        // stopped.
        scheduler().arm("usb.deliverIn");
        device.deliverIn(earlier, scheduler().now100ns() + 10'000);
        // Returns once the earlier delivery is due, 1 ms on, and its action is stopped. Handing
        // over the later bytes before that would not test the overlap.
        scheduler().waitUntilHeld("usb.deliverIn");
        device.deliverIn(later);
        // Two deliveries have been handed over by now, yet nothing counts as held on the device
        // while the first is stopped.
        EXPECT_EQ(device.heldInBytes(), 0u);
        scheduler().release("usb.deliverIn");
        sleepMs(5);
        // Both deliveries fit into the one 64-byte read, so their order can be read from a single
        // buffer; the last byte of each, 1 or 2, tells them apart.
        std::vector<uint8_t> both = earlier;
        both.insert(both.end(), later.begin(), later.end());
        EXPECT_EQ(read->received(), both);
    });
}

// A device action that a processor has begun (a delivery held at its hold
// point, before it touches the device) and the device destroyed meanwhile on
// a simulated thread: the destructor returns only once the action has run,
// so the action never goes on in a freed device.
TEST_F(UsbDeviceTest, DestructorWaitsForAnActionAProcessorIsRunning) {
    auto pDevice = std::make_unique<UsbDevice>(kernel(), txq7test::testDescriptorFile("midi-1x1.desc"));
    runMain([&] {
        scheduler().arm("usb.deliverIn");
        pDevice->deliverIn({0x09, 0x90, 0x40, 0x01}, scheduler().now100ns() + 10'000);
        scheduler().waitUntilHeld("usb.deliverIn");
        bool released = false;
        sim::ThreadId releaser = scheduler().spawn("releaser", [&] {
            sleepMs(5);
            released = true;
            scheduler().release("usb.deliverIn");
        });
        pDevice.reset();
        EXPECT_TRUE(released) << "the device was freed while one of its actions was running";
        scheduler().join(releaser);
    });
}

TEST_F(UsbDeviceTest, CancelledTransferCompletesPromptlyWithStatusCancelled) {
    UsbDevice device(kernel(), txq7test::testDescriptorFile("midi-1x1.desc"));
    runMain([&] {
        const auto pipes = configure(device);
        auto read = UsbBulkCall::in(pipeOf(pipes, 0x81), 64);
        auto behind = UsbBulkCall::in(pipeOf(pipes, 0x81), 64);
        ASSERT_EQ(read->send(device.pdo()), STATUS_PENDING);
        ASSERT_EQ(behind->send(device.pdo()), STATUS_PENDING);
        // Lets the reads settle on the device, so that the cancel meets a request that is truly
        // waiting.
        sleepMs(3);
        const uint64_t cancelledAt = scheduler().now100ns();
        // IoCancelIrp returns TRUE only if it found a cancel routine to call, so this also checks
        // that the device sets one on a pending request.
        EXPECT_TRUE(IoCancelIrp(read->irp()));
        // The sleep gives the completion a chance to run, but its time stamp must still equal the
        // moment of the cancel.
        sleepMs(1);
        EXPECT_EQ(read->status(), STATUS_CANCELLED);
        EXPECT_EQ(read->completedAt100ns(), cancelledAt);
        EXPECT_EQ(read->completedAtIrql(), DISPATCH_LEVEL);
        // The one behind it moves up and takes the next data.
        device.deliverIn({0x09, 0x90, 0x40, 0x7F});
        sleepMs(3);
        EXPECT_EQ(behind->received(), (std::vector<uint8_t>{0x09, 0x90, 0x40, 0x7F}));
    });
    // Neither the cancelled read nor the one behind it may be left in the queue.
    EXPECT_EQ(device.pendingCount(), 0u);
}

TEST_F(UsbDeviceTest, RequestArrivingCancelledCompletesAtOnce) {
    UsbDevice device(kernel(), txq7test::testDescriptorFile("midi-1x1.desc"));
    runMain([&] {
        const auto pipes = configure(device);
        auto read = UsbBulkCall::in(pipeOf(pipes, 0x81), 64);
        // Sets the flag by hand, as if the cancel had come before the request reached the device.
        // No cancel routine will be called for it any more, so the device has to look at the flag
        // itself or the read would pend forever.
        read->irp()->Cancel = TRUE;
        EXPECT_EQ(read->send(device.pdo()), STATUS_CANCELLED);
        EXPECT_TRUE(read->done());
    });
}

TEST_F(UsbDeviceTest, UnplugFailsPendingAndLaterRequests) {
    UsbDevice device(kernel(), txq7test::testDescriptorFile("midi-1x1.desc"));
    runMain([&] {
        const auto pipes = configure(device);
        auto read = UsbBulkCall::in(pipeOf(pipes, 0x81), 64);
        ASSERT_EQ(read->send(device.pdo()), STATUS_PENDING);
        device.unplug();
        // There is no sleep before this check: pending requests must have completed by the time
        // unplug() returns.
        EXPECT_EQ(read->status(), STATUS_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(read->urb().Hdr.Status, USBD_STATUS_DEVICE_GONE);
        auto later = UsbBulkCall::out(pipeOf(pipes, 0x01), {0x09, 0x90, 0x40, 0x7F});
        // The handle was valid until the unplug, and the answer is the missing device rather than
        // a bad parameter. The descriptor read below needs no pipe and must fail as well.
        EXPECT_EQ(later->send(device.pdo()), STATUS_DEVICE_NOT_CONNECTED);
        UCHAR descriptor[18];
        EXPECT_FALSE(USB::getDeviceDescriptor(device.pdo(), descriptor));
    });
}

TEST_F(UsbDeviceTest, SurpriseRemovalUnplugsTheDevice) {
    UsbDevice device(kernel(), txq7test::testDescriptorFile("midi-1x1.desc"));
    runMain([&] {
        PIRP pIrp = IoAllocateIrp(device.pdo()->StackSize, FALSE);
        PIO_STACK_LOCATION pNext = IoGetNextIrpStackLocation(pIrp);
        pNext->MajorFunction = IRP_MJ_PNP;
        pNext->MinorFunction = IRP_MN_SURPRISE_REMOVAL;
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IoSetCompletionRoutine(
            pIrp,
            [](PDEVICE_OBJECT, PIRP, PVOID pContext) -> NTSTATUS {
                KeSetEvent(static_cast<PKEVENT>(pContext), 0, FALSE);
                // This status stops the I/O manager from going on with the completed IRP, which
                // leaves it to the test to free. Any other result would make the free below a
                // second one.
                return STATUS_MORE_PROCESSING_REQUIRED;
            },
            &done, TRUE, TRUE, TRUE);
        // The event is not waited on: the test relies on the request finishing inside the call,
        // hence STATUS_SUCCESS and not STATUS_PENDING.
        EXPECT_EQ(IofCallDriver(device.pdo(), pIrp), STATUS_SUCCESS);
        IoFreeIrp(pIrp);
    });
    EXPECT_TRUE(device.unplugged());
}

// A run too long to keep its records hands them to a listener: a pended
// request shows once when it reaches the bus (with the bytes of an OUT
// transfer) and once when it completes, under one number; control requests
// carry the setup packet they become, SET_CONFIGURATION with the
// configuration's value; nothing is kept, yet every record is counted.
TEST_F(UsbDeviceTest, AListenerGetsEachRequestWhenItReachesTheBusAndWhenItCompletes) {
    struct Listener final : sim::UrbListener {
        std::vector<std::pair<char, sim::UrbRecord>> seen;
        void submitted(const sim::UrbRecord& record) override { seen.push_back({'S', record}); }
        void completed(const sim::UrbRecord& record) override { seen.push_back({'C', record}); }
    } listener;
    UsbDevice device(kernel(), txq7test::testDescriptorFile("midi-1x1.desc"));
    device.setUrbListener(&listener);
    runMain([&] {
        std::vector<UCHAR> buffer(18, 0);
        EXPECT_TRUE(USB::getDeviceDescriptor(device.pdo(), buffer.data()));
        const auto pipes = configure(device);
        auto call = UsbBulkCall::out(pipeOf(pipes, 0x01), {0x09, 0x90, 0x3C, 0x40});
        EXPECT_EQ(call->send(device.pdo()), STATUS_PENDING);
        sleepMs(20);
    });
    device.setUrbListener(nullptr);
    std::vector<std::pair<char, UsbRequestKind>> order;
    for (const auto& [type, record] : listener.seen) {
        order.push_back({type, record.kind});
    }
    const std::vector<std::pair<char, UsbRequestKind>> expected = {
        {'S', UsbRequestKind::DeviceDescriptor},    {'C', UsbRequestKind::DeviceDescriptor},
        {'S', UsbRequestKind::ConfigDescriptor},    {'C', UsbRequestKind::ConfigDescriptor},
        {'S', UsbRequestKind::SelectConfiguration}, {'C', UsbRequestKind::SelectConfiguration},
        {'S', UsbRequestKind::BulkOut},             {'C', UsbRequestKind::BulkOut},
    };
    ASSERT_EQ(order, expected);
    const auto& seen = listener.seen;
    EXPECT_EQ(seen[0].second.setup, (std::array<uint8_t, 8>{0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 18, 0x00}));
    EXPECT_EQ(seen[2].second.setup[3], USB_CONFIGURATION_DESCRIPTOR_TYPE);
    EXPECT_EQ(seen[4].second.setup, (std::array<uint8_t, 8>{0x00, 0x09, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}));
    for (size_t n = 0; n < seen.size(); n += 2) {
        EXPECT_EQ(seen[n].second.id, seen[n + 1].second.id) << n;
        EXPECT_NE(seen[n].second.id, n + 2 < seen.size() ? seen[n + 2].second.id : 0u) << n;
    }
    EXPECT_EQ(seen[6].second.bytes, (std::vector<uint8_t>{0x09, 0x90, 0x3C, 0x40})); // OUT data rides in the submit
    EXPECT_EQ(seen[7].second.status, STATUS_SUCCESS);
    EXPECT_TRUE(device.urbs().empty());
    EXPECT_EQ(device.urbCount(), 4u);
}
