/*
 * Checks that a run's bytes arrived, in one of two modes chosen by the input. For a play, OUT
 * packets are compared per port with what a reference encoder makes of the sent bytes, and in
 * loopback the captured bytes are compared with what those packets carried. For an inject, the
 * bytes of IN transfers are compared with the injected ones by position. Transfers and captures
 * are fed as they happen, OUT before the captures that answer them; finish then encodes the rest
 * of the sent events and turns the counts and first differences into mismatch lines.
 */
#include "report/RunAccounting.h"

#include "report/WireCheck.h"

namespace txq7sim {

namespace {

std::string count(uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

bool isSuccessfulBulk(const CapturedTransfer& transfer) {
    return transfer.kind == TransferKind::Bulk && transfer.status == TransferStatus::Success;
}

} // namespace

RunAccountant::RunAccountant(const AccountingInput& input) : mInput(input) {
    // An inject has no senders; its IN bytes are compared directly in transferCompleted.
    if (mInput.inject) {
        return;
    }
    const ProbeResult& probe = *mInput.pProbe;
    // A set gives one sender per port, in ascending order, which is also the order of the report's
    // lines.
    std::set<uint32_t> ports;
    for (size_t n = 0; n < mInput.sentEvents; ++n) {
        ports.insert((*mInput.pSent)[n].port);
    }
    for (uint32_t port : ports) {
        Sender sender;
        sender.port = port;
        sender.cable = uint8_t((port - 1 + probe.cableOffset) & 0x0F);
        sender.encoder = ReferenceEncoder(sender.cable);
        // The capture side gives cable n to port n + 1, without the offset.
        const uint32_t capturePort = uint32_t(sender.cable) + 1;
        // If this fails, capturePort stays 0: no bytes are queued for the way back, and a loopback
        // report says the port was not compared.
        if (mInput.loopback && capturePort <= probe.ports.size() && probe.ports[capturePort - 1].capture) {
            sender.capturePort = capturePort;
            mSenderOfCapturePort[capturePort] = mSenders.size();
        }
        // The index is taken before the push, so it is the place this sender is about to get.
        mSenderOfCable[sender.cable] = mSenders.size();
        mSenders.push_back(std::move(sender));
    }
}

// Feeds the port's next sent bytes to the encoder until it gives a packet.
// At the end of them, when the wire has more (withStop), the stream's stop
// may have closed an open SysEx: the closing packet is offered once.
bool RunAccountant::makeExpected(Sender& sender, bool withStop) {
    while (sender.expected.empty()) {
        if (sender.nextEvent >= mInput.sentEvents) {
            if (sender.closed || !withStop) {
                return false;
            }
            // Set first, so that a stop that makes no packet ends the loop on the next pass.
            sender.closed = true;
            std::vector<MidiPacket4> packets;
            sender.encoder.stop(packets);
            sender.expected.insert(sender.expected.end(), packets.begin(), packets.end());
            continue;
        }
        // Every sender steps through the events of all ports and skips the others', so nextEvent
        // is a place in the whole list.
        const ScheduledEventView event = (*mInput.pSent)[sender.nextEvent++];
        if (event.port != sender.port) {
            continue;
        }
        std::vector<MidiPacket4> packets;
        for (uint8_t b : event.bytes) {
            sender.encoder.put(b, packets);
        }
        sender.bytesSent += event.bytes.size();
        sender.expected.insert(sender.expected.end(), packets.begin(), packets.end());
        ++sender.events;
        sender.packetsProduced += packets.size();
        // Each entry is the total of packets made up to the end of that event. Events that make 1,
        // 0 and 2 packets give 1, 1 and 3.
        if (withStop) {
            // Only while the wire asks: what the end feeds is past the wire.
            sender.eventEnds.push_back(sender.packetsProduced);
        }
    }
    return true;
}

// The events whose every packet has now been seen on the wire.
void RunAccountant::countReached(Sender& sender) {
    // The totals never fall, so the first one not reached ends the search. With ends 1, 1 and 3,
    // one matched packet counts two events and the third packet counts the last.
    while (!sender.eventEnds.empty() && sender.eventEnds.front() <= sender.packetsMade) {
        sender.eventEnds.pop_front();
        ++sender.eventsReached;
    }
}

void RunAccountant::outPacket(const MidiPacket4& packet) {
    ++mPacketsOut;
    const uint8_t cable = uint8_t(packet[0] >> 4);
    const auto found = mSenderOfCable.find(cable);
    if (found == mSenderOfCable.end()) {
        // Kept per cable for finishPlay, which reports each as packets no port sent.
        ++mStrayPackets[cable];
        return;
    }
    Sender& sender = mSenders[found->second];
    // Counts on after a mismatch too, so the report can give the full number received.
    ++sender.packetsSeen;
    // Only the first difference is recorded. From then on nothing is taken from expected, so the
    // packet that did not match is still there for finishPlay to count.
    if (sender.mismatch.empty()) {
        if (!makeExpected(sender, true)) {
            sender.mismatch = "packet " + std::to_string(sender.packetsSeen) + " (" + packetText(packet) +
                              ") is more than the bytes sent make";
        } else if (sender.expected.front() != packet) {
            sender.mismatch = "packet " + std::to_string(sender.packetsSeen) + " is " + packetText(packet) + ", not " +
                              packetText(sender.expected.front());
        } else {
            sender.expected.pop_front();
            // During the run this counts matched packets only; finishPlay adds the rest to get the
            // total the sent bytes make.
            ++sender.packetsMade;
            countReached(sender);
        }
    }
    if (sender.capturePort == 0) {
        return;
    }
    // The bytes come from the packet on the wire, not the expected one, so the way back is judged
    // by what the device received even where that was wrong.
    for (uint32_t n = 0; n < packetMidiBytes(packet[0]); ++n) {
        const uint8_t b = packet[1 + n];
        ++sender.bytesOut;
        (b >= 0xF8 ? sender.back.realTime : sender.back.plain).push_back(b);
    }
}

// A byte captured on the sender's capture port against the oldest of its
// cable's bytes still to come back; the first difference ends the matching.
void RunAccountant::backByte(Sender& sender, uint8_t b) {
    if (sender.backDiffers) {
        return;
    }
    // Real-time bytes have their own queue, because they may come back ahead of the plain bytes
    // around them.
    std::deque<uint8_t>& due = b >= 0xF8 ? sender.back.realTime : sender.back.plain;
    if (due.empty() || due.front() != b) {
        sender.backDiffers = true;
        return;
    }
    due.pop_front();
    // Stops at the first difference, so bytesBack + 1 is the number of the byte that differed.
    ++sender.bytesBack;
}

void RunAccountant::transferCompleted(const CapturedTransfer& transfer) {
    if (transfer.kind != TransferKind::Bulk || transfer.completeNs < 0) {
        return;
    }
    if (!transfer.isIn() && transfer.status != TransferStatus::Success) {
        // Once the device is gone the rest never reaches it, which is what
        // an unplug does, not a fault.
        const bool gone = transfer.status == TransferStatus::DeviceGone || transfer.status == TransferStatus::Cancelled;
        // Once set it stays set. A cancelled transfer after the unplug leaves it alone, while the
        // same status without an unplug, or another failure after one, sets it.
        mCutShort = mCutShort || !(mUnplugged && gone);
        return;
    }
    // Only IN transfers that failed are left to drop here; they add nothing to the inject's count.
    if (!isSuccessfulBulk(transfer)) {
        return;
    }
    if (mInput.inject) {
        if (transfer.isIn()) {
            for (uint8_t b : transfer.bytes) {
                const size_t at = mInjectedAt;
                // A byte past the end of the injected ones counts as different: with 5 injected, a
                // sixth read gives "from byte 6 on".
                const bool same = at < mInput.injected.size() && mInput.injected[at] == b;
                if (mInMismatch.empty() && !same) {
                    mInMismatch = "they differ from byte " + std::to_string(at + 1) + " on";
                }
                // Advances on a difference as well, so the comparison is by position and does not
                // try to line up again after a lost byte.
                ++mInjectedAt;
            }
            mInBytes += transfer.bytes.size();
        }
        return;
    }
    if (transfer.isIn() || mCutShort) {
        return; // after a failed OUT transfer the order of what follows is not known
    }
    for (size_t at = 0; at + 4 <= transfer.bytes.size(); at += 4) {
        outPacket({transfer.bytes[at], transfer.bytes[at + 1], transfer.bytes[at + 2], transfer.bytes[at + 3]});
    }
}

void RunAccountant::eventsCaptured(std::span<const CapturedEvent> events) {
    if (mInput.inject || !mInput.loopback) {
        return;
    }
    for (const CapturedEvent& event : events) {
        const auto found = mSenderOfCapturePort.find(event.port);
        if (found == mSenderOfCapturePort.end()) {
            // Bytes on a capture port that no sender's cable leads to; finishPlay reports them by
            // port.
            mStrayBytes[event.port] += event.bytes.size();
            continue;
        }
        for (uint8_t b : event.bytes) {
            backByte(mSenders[found->second], b);
        }
    }
}

void RunAccountant::finishPlay(Accounting& result) {
    result.compared = "per port, the packets the device received against the bytes sent";
    if (mInput.loopback) {
        result.compared += ", and the MIDI bytes captured back against those packets";
    }
    if (mUnplugged) {
        result.compared += " (the device was pulled: what reached it, and what came back, must be the start of what "
                           "was sent)";
    }
    // Reported apart because matching stopped at the failure, so the per-port counts below cover
    // only what came before it.
    if (mCutShort) {
        result.mismatches.push_back("an OUT transfer failed: the device did not receive everything sent");
    }
    for (Sender& sender : mSenders) {
        const std::string port = "port " + std::to_string(sender.port);
        // What the rest of the bytes make; a closing packet the stop may
        // add is not missing when the wire does not have it.
        while (makeExpected(sender, false)) {
            // Brings packetsMade up to all the sent bytes make, including a packet left over from
            // a mismatch. With 7 matched and 3 never seen it becomes 10 against 7 seen, which is
            // reported.
            sender.packetsMade += sender.expected.size();
            sender.expected.clear();
        }
        // Read after the loop, when events covers the whole play; eventsReached is not raised
        // there, so the gap between them is what the wire did not show.
        result.delivery.push_back({sender.port, sender.events, sender.eventsReached});
        // After an unplug the wire may end early (the packets seen all
        // matched, or there would be a mismatch), never differ.
        if (!sender.mismatch.empty() || (sender.packetsSeen != sender.packetsMade && !mUnplugged)) {
            result.mismatches.push_back(port + ": the device received " +
                                        count(sender.packetsSeen, "packet", "packets") + " on cable " +
                                        std::to_string(sender.cable) + " where the " +
                                        count(sender.bytesSent, "MIDI byte", "MIDI bytes") + " sent make " +
                                        std::to_string(sender.packetsMade) +
                                        (sender.mismatch.empty() ? "" : "; " + sender.mismatch));
        }
        if (!mInput.loopback) {
            continue;
        }
        // A setup without a matching capture port is noted in the description of what was
        // compared, not counted as a mismatch.
        if (sender.capturePort == 0) {
            result.compared += "; " + port + " not compared back: no capture port has cable " +
                               std::to_string(sender.cable);
            continue;
        }
        // What the device received just before it went may never come back.
        const bool leftOver = !mUnplugged && (!sender.back.plain.empty() || !sender.back.realTime.empty());
        // Either a wrong byte or bytes still queued is enough. After an unplug only the wrong byte
        // counts.
        if (sender.backDiffers || leftOver) {
            std::string line = "port " + std::to_string(sender.capturePort) + ": " +
                               count(sender.bytesBack, "MIDI byte", "MIDI bytes") + " came back of the " +
                               std::to_string(sender.bytesOut) + " the device received from " + port;
            if (sender.backDiffers) {
                // With 4 bytes matched this names byte 5. Without a difference the line gives only
                // the shortfall.
                line += "; then byte " + std::to_string(sender.bytesBack + 1) + " differs";
            }
            result.mismatches.push_back(line);
        }
    }
    for (const auto& [cable, packets] : mStrayPackets) {
        result.mismatches.push_back("cable " + std::to_string(cable) + " carried " +
                                    count(packets, "packet", "packets") + " no port sent");
    }
    for (const auto& [port, bytes] : mStrayBytes) {
        // A captured event without bytes still creates an entry, so zero counts are passed over.
        if (bytes != 0) {
            result.mismatches.push_back("port " + std::to_string(port) + " received " +
                                        count(bytes, "MIDI byte", "MIDI bytes") + " nothing sent to its cable");
        }
    }
    // Needed besides the per-port check, which finds 0 seen equal to 0 made when the sent events
    // make no packet at all.
    if (mPacketsOut == 0 && !mUnplugged) {
        result.mismatches.push_back("no byte reached the device");
    }
}

void RunAccountant::finishInject(Accounting& result) {
    result.compared = "the bytes the driver's IN transfers read against the bytes the device sent";
    const size_t sent = mInput.injected.size();
    // An empty read gets its own line, since there is no first difference to name.
    if (mInBytes == 0) {
        result.mismatches.push_back("no byte reached the driver: its IN transfers read nothing of the " +
                                    count(sent, "byte", "bytes") + " the device sent");
    } else if (mInBytes != sent || !mInMismatch.empty()) {
        // Covers a short read whose bytes all agree, such as 3 of 5, as well as a difference; only
        // the latter adds where it began.
        result.mismatches.push_back("the driver's IN transfers read " + count(mInBytes, "byte", "bytes") +
                                    " of the " + std::to_string(sent) + " the device sent" +
                                    (mInMismatch.empty() ? "" : "; " + mInMismatch));
    }
}

Accounting RunAccountant::finish() {
    Accounting result;
    // The play branch uses up the senders' remaining events and adds to their counts, so finish
    // belongs after the last transfer and capture.
    if (mInput.inject) {
        finishInject(result);
    } else {
        finishPlay(result);
    }
    return result;
}

} // namespace txq7sim
