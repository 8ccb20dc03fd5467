// The output half of the transfer engine on a fake bus that holds every
// write until the test completes it: how the pump gathers the render queues
// into transfers, the one transfer in flight, the alternating slots, and the
// faults of the literal design that lose or strand output (the lost kick,
// nested completions, a slot that cannot be sent, busy slots, packets left
// when one caller's bounded rounds end), and kicks refused as a pump ends,
// held at the exact interlocked operation.
#include "support/EngineHarness.h"

#include "dmus/DMusStream.h"
#include "midi/MidiPacket.h"
#include "sim/kernel/DebugLog.h"
#include "sim/kernel/Scheduler.h"

#include <gtest/gtest.h>

using namespace txq7test;

namespace {

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

std::vector<uint8_t> numbered(ULONG cable, uint32_t first, uint32_t count) {
    std::vector<uint8_t> bytes;
    for (uint32_t i = 0; i < count; ++i) {
        auto packet = notePacket(cable, first + i);
        bytes.insert(bytes.end(), packet.begin(), packet.end());
    }
    return bytes;
}

} // namespace

using TransferEngineOutput = AdapterTest;

TEST_F(TransferEngineOutput, OneTransferInterleavesOnePacketPerCablePerPass) {
    runMain([&] {
        build();
        queueRender(mpAdapter, 0, numbered(0, 0, 2));
        queueRender(mpAdapter, 3, numbered(3, 100, 1));
        queueRender(mpAdapter, 5, {0x59, 0x90});
        mpAdapter->kickOutput();
        ASSERT_EQ(mpBus->writes().size(), 1u);
        EXPECT_EQ(mpBus->writes()[0],
                  concat({notePacket(0, 0), notePacket(3, 100), notePacket(0, 1)}));
        EXPECT_EQ(mpAdapter->mRenderArrays[5].getOutQFill(), 2u) << "a partial packet stays queued";
        EXPECT_EQ(mpAdapter->mOutBusy, 1) << "the transfer in flight holds the output side";
        mpBus->completeOut();
        EXPECT_EQ(mpBus->writes().size(), 1u);
        EXPECT_EQ(mpAdapter->mOutBusy, 0);
    });
}

TEST_F(TransferEngineOutput, LongQueueLeavesInTransfersOfAtMost4096Bytes) {
    runMain([&] {
        build();
        queueRender(mpAdapter, 0, numbered(0, 0, 1250)); // 5000 bytes
        mpAdapter->kickOutput();
        ASSERT_EQ(mpBus->writes().size(), 1u);
        EXPECT_EQ(mpBus->writes()[0].size(), 4096u);
        mpBus->completeOut();
        ASSERT_EQ(mpBus->writes().size(), 2u);
        EXPECT_EQ(mpBus->writes()[1].size(), 904u);
        EXPECT_EQ(mpBus->writes()[1], numbered(0, 1024, 226));
        mpBus->completeOut();
        EXPECT_EQ(mpBus->writes().size(), 2u);
    });
}

TEST_F(TransferEngineOutput, KickDuringTransferWaitsForItsCompletionAndSlotsAlternate) {
    runMain([&] {
        build();
        queueRender(mpAdapter, 1, numbered(1, 0, 1));
        mpAdapter->kickOutput();
        queueRender(mpAdapter, 2, numbered(2, 0, 1));
        mpAdapter->kickOutput();
        queueRender(mpAdapter, 1, numbered(1, 1, 1));
        mpAdapter->kickOutput();
        EXPECT_EQ(mpBus->writes().size(), 1u) << "one transfer in flight at a time";
        mpBus->completeOut();
        ASSERT_EQ(mpBus->writes().size(), 2u);
        EXPECT_EQ(mpBus->writes()[1], concat({notePacket(1, 1), notePacket(2, 0)}));
        queueRender(mpAdapter, 0, numbered(0, 0, 1));
        mpBus->completeOut();
        ASSERT_EQ(mpBus->writes().size(), 3u);
        mpBus->completeOut();
        auto irps = mpBus->writeIrps();
        EXPECT_EQ(irps[0], mpAdapter->mOutTransfers[0].mpIrp);
        EXPECT_EQ(irps[1], mpAdapter->mOutTransfers[1].mpIrp);
        EXPECT_EQ(irps[2], mpAdapter->mOutTransfers[0].mpIrp);
    });
}

TEST_F(TransferEngineOutput, FailedWriteLosesItsBytesAndThePumpGoesOn) {
    runMain([&] {
        build();
        queueRender(mpAdapter, 0, numbered(0, 0, 1));
        mpAdapter->kickOutput();
        queueRender(mpAdapter, 0, numbered(0, 1, 1));
        mpBus->completeOut(STATUS_UNSUCCESSFUL);
        ASSERT_EQ(mpBus->writes().size(), 2u);
        EXPECT_EQ(mpBus->writes()[1], notePacket(0, 1));
        mpBus->completeOut();
    });
}

TEST_F(TransferEngineOutput, SlotsThatCanNeverSendDiscardEverything) {
    runMain([&] {
        build();
        for (ULONG i = 0; i < kOutSlots; ++i) {
            mpAdapter->mOutTransfers[i].free(); // as if its set-up had failed
        }
        queueRender(mpAdapter, 0, numbered(0, 0, 3));
        queueRender(mpAdapter, 7, numbered(7, 0, 2));
        queueRender(mpAdapter, 4, {0x49, 0x90});
        mpAdapter->kickOutput();
        EXPECT_TRUE(mpBus->writes().empty());
        EXPECT_EQ(mpAdapter->mRenderArrays[0].getOutQFill(), 0u);
        EXPECT_EQ(mpAdapter->mRenderArrays[7].getOutQFill(), 0u);
        EXPECT_EQ(mpAdapter->mRenderArrays[4].getOutQFill(), 2u) << "only whole packets go";
        EXPECT_EQ(mpAdapter->mOutBusy, 0);
    });
}

TEST_F(TransferEngineOutput, SlotWithBufferButNoIrpIsPassedOverForTheOther) {
    runMain([&] {
        build();
        UsbTransfer& slotA = mpAdapter->mOutTransfers[0];
        IoFreeIrp(slotA.mpIrp);
        slotA.mpIrp = nullptr;
        for (uint32_t n = 0; n < 3; ++n) {
            queueRender(mpAdapter, 0, numbered(0, n, 1));
            mpAdapter->kickOutput();
            mpBus->completeOut();
        }
        ASSERT_EQ(mpBus->writes().size(), 3u);
        for (uint32_t n = 0; n < 3; ++n) {
            EXPECT_EQ(mpBus->writes()[n], notePacket(0, n));
            EXPECT_EQ(mpBus->writeIrps()[n], mpAdapter->mOutTransfers[1].mpIrp);
        }
        EXPECT_EQ(slotA.mBusy, 0) << "the unusable slot is never kept claimed";
    });
}

TEST_F(TransferEngineOutput, BusySlotsDiscardNothing) {
    runMain([&] {
        build();
        // Both slots held by completions that have not given them back yet.
        ASSERT_TRUE(mpAdapter->mOutTransfers[0].tryAcquire());
        ASSERT_TRUE(mpAdapter->mOutTransfers[1].tryAcquire());
        queueRender(mpAdapter, 0, numbered(0, 0, 2));
        mpAdapter->kickOutput();
        EXPECT_TRUE(mpBus->writes().empty());
        EXPECT_EQ(mpAdapter->mRenderArrays[0].getOutQFill(), 8u);
        // The holder gives its slot back and looks for work, as a completion does.
        InterlockedDecrement(&mpAdapter->mOutTransfers[1].mBusy);
        mpAdapter->runOutput();
        ASSERT_EQ(mpBus->writes().size(), 1u);
        EXPECT_EQ(mpBus->writes()[0], numbered(0, 0, 2));
        InterlockedDecrement(&mpAdapter->mOutTransfers[0].mBusy);
        mpBus->completeOut();
    });
}

TEST_F(TransferEngineOutput, WritesCompletingInsideTheSubmissionSendEverythingInOrder) {
    runMain([&] {
        build();
        mpBus->completeOutInline = true;
        queueRender(mpAdapter, 0, numbered(0, 0, 2100));
        queueRender(mpAdapter, 1, numbered(1, 0, 2100));
        mpAdapter->kickOutput();
        std::vector<uint8_t> cable0, cable1;
        for (const auto& write : mpBus->writes()) {
            EXPECT_LE(write.size(), 4096u);
            for (size_t i = 0; i < write.size(); i += 4) {
                auto& into = (write[i] >> 4) == 0 ? cable0 : cable1;
                into.insert(into.end(), write.begin() + long(i), write.begin() + long(i) + 4);
            }
        }
        EXPECT_EQ(cable0, numbered(0, 0, 2100));
        EXPECT_EQ(cable1, numbered(1, 0, 2100));
        EXPECT_EQ(mpAdapter->mOutBusy, 0);
    });
}

TEST_F(TransferEngineOutput, WriteCompletingInsideItsSubmissionDoesNotPumpFromItsCompletion) {
    runMain([&] {
        build();
        mpBus->completeOutInline = true;
        // Three transfers' worth: a completion that pumped would submit the
        // next write from inside the one before it, nesting pumps and
        // completions on the stack.
        queueRender(mpAdapter, 0, numbered(0, 0, 3 * 1024));
        mpAdapter->kickOutput();
        EXPECT_EQ(mpBus->writes().size(), 3u);
        EXPECT_EQ(mpBus->outInlineDepthMax(), 1u) << "a write was submitted from the completion of the one before it";
        EXPECT_EQ(mpAdapter->mOutBusy, 0);
    });
}

TEST_F(TransferEngineOutput, PacketQueuedWhileAnInlineWriteRunsIsNotStranded) {
    runMain([&] {
        build();
        mpBus->completeOutInline = true;
        bool once = true;
        mpBus->onSubmit = [&](PIRP) {
            if (once) {
                // A producer on another processor queues and kicks while the
                // pump is inside its submission: the kick finds it busy.
                once = false;
                queueRender(mpAdapter, 2, numbered(2, 7, 1));
                mpAdapter->kickOutput();
            }
        };
        queueRender(mpAdapter, 0, numbered(0, 0, 1));
        mpAdapter->kickOutput();
        ASSERT_EQ(mpBus->writes().size(), 2u);
        EXPECT_EQ(mpBus->writes()[1], notePacket(2, 7));
    });
}

// Writes complete inside their submission, and a producer on another
// processor queues one more packet during each of them, its kick finding the
// pump busy: the rounds of the first kick's caller are bounded, and what is
// still queued when they end (the song's last note-off) must go out all the
// same, with no further kick to prompt it.
TEST_F(TransferEngineOutput, PacketsQueuedPastTheBoundOfOneCallersRoundsAllGoOut) {
    runMain([&] {
        build();
        mpBus->completeOutInline = true;
        constexpr uint32_t kProduced = 1000; // far more rounds than one caller runs
        uint32_t produced = 0;
        mpBus->onSubmit = [&](PIRP) {
            if (produced < kProduced) {
                queueRender(mpAdapter, 0, numbered(0, 1 + produced++, 1));
                mpAdapter->kickOutput();
            }
        };
        queueRender(mpAdapter, 0, numbered(0, 0, 1));
        mpAdapter->kickOutput();
        EXPECT_EQ(mpAdapter->mRenderArrays[0].getOutQFill(), 0u) << "packets left queued with the output idle";
        EXPECT_EQ(produced, kProduced);
        std::vector<uint8_t> sent;
        for (const auto& write : mpBus->writes()) {
            sent.insert(sent.end(), write.begin(), write.end());
        }
        EXPECT_EQ(sent, numbered(0, 0, produced + 1));
        EXPECT_EQ(mpAdapter->mOutBusy, 0);
        EXPECT_EQ(mpAdapter->mRoutinesRunning, 0);
    });
}

namespace {

// Where a producer's refused kick meets a pump that found every queue empty.
struct KickCase {
    const char* name;
    // The kick's undo comes after the pump's final release (so the undo is
    // the decrement that reaches 0), or the whole kick runs before it.
    bool undoAfterThePumpEnded;
};

} // namespace

class KickAsThePumpEnds : public AdapterTest, public ::testing::WithParamInterface<KickCase> {};

// The pump is held just before its final release, after its gather found
// nothing; a producer then queues a packet and kicks. Either the pump sees
// the kick once it has let go, or the refused kick's undo is the one that
// brings the count to 0 and the producer tries again; otherwise the packet
// waits for traffic that may never come.
TEST_P(KickAsThePumpEnds, PacketQueuedBehindTheEmptyPumpIsSent) {
    const bool undoAfter = GetParam().undoAfterThePumpEnded;
    runMain([&] {
        build();
        // The pump's raise of the count passes; its release is held.
        scheduler().armInterlocked(&mpAdapter->mOutBusy, sim::Scheduler::Edge::Before, "test.pump-release", 1);
        sim::ThreadId pump = scheduler().spawn("pump", [&] { mpAdapter->kickOutput(); });
        scheduler().waitUntilHeld("test.pump-release");
        auto produce = [&] {
            queueRender(mpAdapter, 4, notePacket(4, 9));
            mpAdapter->kickOutput();
        };
        sim::ThreadId producer = 0;
        if (undoAfter) {
            // The producer is held once its raise found the side busy.
            scheduler().armInterlocked(&mpAdapter->mOutBusy, sim::Scheduler::Edge::After, "test.kick-raise");
            producer = scheduler().spawn("producer", produce);
            scheduler().waitUntilHeld("test.kick-raise");
            EXPECT_EQ(mpAdapter->mOutBusy, 2);
        } else {
            produce();
            EXPECT_TRUE(mpBus->writes().empty()) << "the kick found the pump running";
        }
        scheduler().release("test.pump-release");
        scheduler().join(pump);
        if (undoAfter) {
            EXPECT_TRUE(mpBus->writes().empty()) << "the pump ran again while the kick was still counted";
            scheduler().release("test.kick-raise");
            scheduler().join(producer);
        }
        ASSERT_EQ(mpBus->writes().size(), 1u) << "the packet was left queued";
        EXPECT_EQ(mpBus->writes()[0], notePacket(4, 9));
        mpBus->completeOut();
        EXPECT_EQ(mpAdapter->mOutBusy, 0);
    });
}

INSTANTIATE_TEST_SUITE_P(Orders, KickAsThePumpEnds,
                         ::testing::Values(KickCase{"KickBeforeThePumpsRelease", false},
                                           KickCase{"UndoAfterThePumpsRelease", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A producer's kick is refused while a write is in flight and held before
// its undo; stop cancels the write, whose completion leaves the producer's
// unit as the last one. The undo reaching 0 must set the idle event that
// stop's drain waits on, or stop waits out a full drain step for nothing.
TEST_F(TransferEngineOutput, RefusedKickUndoneLastEndsStopsDrainAtOnce) {
    runMain([&] {
        build();
        queueRender(mpAdapter, 0, notePacket(0, 1));
        mpAdapter->kickOutput();
        ASSERT_EQ(mpBus->heldOut(), 1u);
        scheduler().armInterlocked(&mpAdapter->mOutBusy, sim::Scheduler::Edge::After, "test.kick-raise");
        sim::ThreadId producer = scheduler().spawn("producer", [&] {
            queueRender(mpAdapter, 0, notePacket(0, 2));
            mpAdapter->kickOutput();
        });
        scheduler().waitUntilHeld("test.kick-raise");
        ASSERT_EQ(mpAdapter->mOutBusy, 2);
        sim::ThreadId releaser = releaseAfterMs("test.kick-raise", 5);
        const double before = nowMs();
        mpAdapter->stop();
        EXPECT_EQ(nowMs() - before, 5.0) << "stop's drain missed the decrement that reached 0";
        scheduler().join(releaser);
        scheduler().join(producer);
        EXPECT_EQ(mpBus->heldOut(), 0u);
        EXPECT_EQ(mpBus->writes().size(), 1u) << "nothing is sent after stop";
        EXPECT_EQ(mpAdapter->mOutBusy, 0);
    });
}

TEST_F(TransferEngineOutput, NoPipeOrStoppedAdapterLeavesPacketsQueued) {
    runMain([&] {
        build({.withIn = true, .withOut = false});
        queueRender(mpAdapter, 0, numbered(0, 0, 1));
        mpAdapter->kickOutput();
        EXPECT_TRUE(mpBus->writes().empty());
        EXPECT_EQ(mpAdapter->mRenderArrays[0].getOutQFill(), 4u);
        EXPECT_EQ(mpAdapter->mOutBusy, 0);
    });
}

namespace {

PtMidiMsgData messageFor(USBMidiAdapterBase* pAdapter, DMusStream* pStream, uint32_t n) {
    PtMidiMsgData message{};
    message.pUSBMidiAdapter = pAdapter;
    message.pDMusStream = pStream;
    auto packet = notePacket(pStream != nullptr ? pStream->mPortIndex : 0, n);
    std::copy(packet.begin(), packet.end(), message.abPacket);
    message.cbPacket = 4;
    message.kind = PacketKind::Normal;
    return message;
}

} // namespace

TEST_F(TransferEngineOutput, SinkDropsWhatHasNoAdapterStreamOrPortWithItsMessage) {
    runMain([&] {
        build();
        DMusStream* pStream = newTestStream(1, false);
        DMusStream* pPortEight = newTestStream(8, false);
        PtMidiMsgData noAdapter = messageFor(nullptr, pStream, 0);
        PtMidiMsgData noStream = messageFor(mpAdapter, nullptr, 0);
        PtMidiMsgData portEight = messageFor(mpAdapter, pPortEight, 0);
        EXPECT_TRUE(USBMidiAdapterBase::on_MIDI_SEND_MSG(nullptr));
        EXPECT_TRUE(USBMidiAdapterBase::on_MIDI_SEND_MSG(&noAdapter));
        EXPECT_TRUE(USBMidiAdapterBase::on_MIDI_SEND_MSG(&noStream));
        EXPECT_TRUE(USBMidiAdapterBase::on_MIDI_SEND_MSG(&portEight));
        auto& log = kernel().log();
        EXPECT_EQ(log.count("USBMidiAdapterBase::on_MIDI_SEND_MSG - pPtMidiMsgData is NULL\n"), 1u);
        EXPECT_EQ(log.count("USBMidiAdapterBase::on_MIDI_SEND_MSG - pUSBMidiAdapter is NULL\n"), 1u);
        EXPECT_EQ(log.count("USBMidiAdapterBase::on_MIDI_SEND_MSG - pDMusStream is NULL\n"), 1u);
        EXPECT_EQ(log.lineCount(), 3u) << "port 8 is dropped silently";
        EXPECT_TRUE(mpBus->writes().empty());
        freeTestStream(pStream);
        freeTestStream(pPortEight);
    });
}

TEST_F(TransferEngineOutput, SinkQueuesAndKicksOrRefusesWithoutKicking) {
    runMain([&] {
        build();
        DMusStream* pStream = newTestStream(3, false);
        queueRender(mpAdapter, 3, std::vector<uint8_t>(kMidiQueueBytes, 0));
        PtMidiMsgData message = messageFor(mpAdapter, pStream, 5);
        EXPECT_FALSE(USBMidiAdapterBase::on_MIDI_SEND_MSG(&message)) << "queue full";
        EXPECT_TRUE(mpBus->writes().empty()) << "a refused packet does not kick";
        mpAdapter->mRenderArrays[3].mpOutQ->read(nullptr, kMidiQueueBytes);
        EXPECT_TRUE(USBMidiAdapterBase::on_MIDI_SEND_MSG(&message));
        ASSERT_EQ(mpBus->writes().size(), 1u);
        EXPECT_EQ(mpBus->writes()[0], notePacket(3, 5));
        mpBus->completeOut();
        freeTestStream(pStream);
    });
}
