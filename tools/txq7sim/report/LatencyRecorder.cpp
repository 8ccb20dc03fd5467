/*
 * Times the events a play sent by predicting each port's packets and pairing them, in order, with
 * the OUT packets that complete. The constructor sets up one Sender per port; outPacket pulls
 * predictions from makeExpected on demand, stamps the wire time and queues the MIDI bytes that
 * backByte later pairs with captured ones. Samples hold the results, while the owed queue tracks
 * what each recent event still waits for and settle trims it from the front. OUT transfers must be
 * fed before the captures that return their bytes, and finish comes last: it encodes what the wire
 * never asked for, clears incomplete times and moves the samples out.
 */
#include "report/LatencyRecorder.h"

#include "report/WireCheck.h"

namespace txq7sim {

namespace {

const char* modelName(DeviceModel model) {
    switch (model) {
    case DeviceModel::Loopback: return "loopback";
    case DeviceModel::Din: return "din";
    case DeviceModel::Ideal: break;
    }
    return "ideal";
}

bool isChannelStatus(uint8_t b) { return b >= 0x80 && b < 0xF0; }

} // namespace

LatencyRecorder::LatencyRecorder(const LatencyInput& input) : mInput(input) {
    const ProbeResult& probe = *mInput.pProbe;
    std::map<uint32_t, bool> ports;
    for (size_t n = 0; n < mInput.sentEvents; ++n) {
        // The map serves as a sorted set, so senders, and later the ports in the result, stand in
        // ascending port order.
        ports[(*mInput.pSent)[n].port] = true;
    }
    for (const auto& [port, used] : ports) {
        Sender sender;
        sender.out.port = port;
        // Ports count from 1 and cables from 0, wrapping at 16: port 3 with offset 14 gives (2 +
        // 14) & 0x0F = 0, so its bytes come back on capture port 1.
        const uint8_t cable = uint8_t((port - 1 + probe.cableOffset) & 0x0F);
        sender.out.cable = cable;
        sender.encoder = ReferenceEncoder(cable);
        // The capture side gives cable n to port n + 1, without the offset.
        const uint32_t capturePort = uint32_t(cable) + 1;
        // Without a capture port the sender keeps capturePort 0, and outPacket then queues nothing
        // to come back.
        if (mInput.model != DeviceModel::Loopback) {
            sender.out.captureUnfollowed = std::string("the ") + modelName(mInput.model) + " model sends nothing back";
        } else if (capturePort <= probe.ports.size() && probe.ports[capturePort - 1].capture) {
            sender.capturePort = capturePort;
            mSenderOfCapturePort[capturePort] = mSenders.size();
        } else {
            sender.out.captureUnfollowed = "no capture port has cable " + std::to_string(cable);
        }
        if (mInput.model != DeviceModel::Din) {
            sender.out.dinUnfollowed = "only the din model has 5-pin ports";
        }
        mSenderOfCable[cable] = mSenders.size();
        mSenders.push_back(std::move(sender));
    }
}

void LatencyRecorder::link(Sender& sender, uint32_t sample, std::vector<Packet>& made, size_t packet) {
    EventSet& events = made[packet].events;
    // Looking at the last id is enough, because held events are linked first, in order, and the
    // current event after them. An event whose own held bytes are completed by its next byte is
    // linked by releaseHeld and again by encodeEvent; the second call must not raise its packet
    // count, or the event would never settle.
    if (events.count > 0 && events.ids[events.count - 1] == sample) {
        return;
    }
    TXQ7SIM_ASSERT(events.count < events.ids.size());
    events.ids[events.count++] = sample;
    ++owedOf(sender, sample).packets;
    // Stays true once the packet count is back to 0, which tells an event that was fully sent from
    // one that never got a packet.
    owedOf(sender, sample).linked = true;
}

// Puts the event's bytes through the encoder one at a time and notes which
// packets carry bytes of which events. A packet a non-real-time byte
// completes carries every byte held before it; a real-time byte's packet
// only that byte; a status byte that completes nothing drops what was held
// (the encoder starts a new message), so what held it waits no more.
void LatencyRecorder::encodeEvent(Sender& sender, const ScheduledEventView& event, size_t index) {
    // The sample's index is its id everywhere else. Samples and owed grow together here, which
    // keeps owedOf's subtraction of owedFirst right.
    const uint32_t sample = uint32_t(sender.out.samples.size());
    sender.out.samples.push_back({uint64_t(index), mInput.startNs + event.timeNs});
    sender.owed.push_back({});
    std::vector<MidiPacket4> packets;
    std::vector<Packet> made;
    for (uint8_t b : event.bytes) {
        packets.clear();
        sender.encoder.put(b, packets);
        made.assign(packets.begin(), packets.end());
        // Taken apart from the rest because a real-time byte leaves the held bytes and their
        // events as they are. The encoder must answer such a byte with a packet at once, as link
        // indexes packet 0 unchecked.
        if (b >= 0xF8) {
            link(sender, sample, made, 0);
        } else {
            if (!made.empty() || b >= 0x80) {
                releaseHeld(sender, made);
            }
            // A channel status counts as held whatever holdsPart says, since it travels only with
            // the data bytes that follow it.
            const bool heldAfter = isChannelStatus(b) || sender.encoder.holdsPart();
            // With nothing held afterwards, this byte itself went out, in the last packet made. If
            // something is still held, the byte belongs to a later packet and releaseHeld links it
            // then.
            if (!made.empty() && !heldAfter) {
                link(sender, sample, made, made.size() - 1);
            }
            // The flag keeps an event from entering the holding list twice when several of its
            // bytes wait.
            if (heldAfter && !owedOf(sender, sample).held) {
                owedOf(sender, sample).held = true;
                sender.holding.push_back(sample);
            }
        }
        sender.expected.insert(sender.expected.end(), std::make_move_iterator(made.begin()),
                               std::make_move_iterator(made.end()));
    }
}

// The bytes the encoder held are done with: the first packet made, if any,
// carries them; else they were dropped.
void LatencyRecorder::releaseHeld(Sender& sender, std::vector<Packet>& made) {
    // The held flag also stops settle from dropping these events, so owedOf can still find them
    // here however long they waited. An event may get its link from a packet that a much later
    // event completed.
    for (uint32_t waiting : sender.holding) {
        if (!made.empty()) {
            link(sender, waiting, made, 0);
        }
        owedOf(sender, waiting).held = false;
    }
    sender.holding.clear();
}

// Makes the port's next packets from its next sent event until there is
// one; at the end of them, when the wire has more (withStop), the stream's
// stop may close an open SysEx with one packet more.
bool LatencyRecorder::makeExpected(Sender& sender, bool withStop) {
    // Loops because an event may belong to another port or make no packet yet. Each sender walks
    // the whole event list with its own nextEvent.
    while (sender.expected.empty()) {
        if (sender.nextEvent < mInput.sentEvents) {
            const size_t index = sender.nextEvent++;
            const ScheduledEventView event = (*mInput.pSent)[index];
            if (event.port == sender.out.port) {
                encodeEvent(sender, event, index);
            }
            continue;
        }
        if (sender.closed || !withStop) {
            return false;
        }
        // Set before the stop so that the closing packet is offered once; if the stop makes
        // nothing, the next pass returns false.
        sender.closed = true;
        std::vector<MidiPacket4> packets;
        sender.encoder.stop(packets);
        std::vector<Packet> made(packets.begin(), packets.end());
        // Events still held at the stop go with the closing packet, or lose their hold without a
        // link when there is none.
        releaseHeld(sender, made);
        sender.expected.insert(sender.expected.end(), made.begin(), made.end());
    }
    return true;
}

void LatencyRecorder::outPacket(Sender& sender, const MidiPacket4& packet, int64_t completeNs) {
    if (!sender.out.wireUnfollowed.empty()) {
        return;
    }
    ++sender.packetsSeen;
    // makeExpected has to run first: only when it returns true is there a front packet to compare.
    // The message below uses the same emptiness to tell a surplus packet from a different one.
    if (!makeExpected(sender, true) || sender.expected.front().bytes != packet) {
        sender.out.wireUnfollowed =
            "packet " + std::to_string(sender.packetsSeen) + " on cable " + std::to_string(sender.out.cable) + " (" +
            packetText(packet) + ") is " +
            (sender.expected.empty() ? std::string("more than the bytes sent make")
                                     : "not " + packetText(sender.expected.front().bytes)) +
            ": the packets from it on are not matched";
        return;
    }
    Packet matched = std::move(sender.expected.front());
    sender.expected.pop_front();
    const uint32_t midiBytes = packetMidiBytes(packet[0]);
    // A running count of the cable's MIDI bytes. With 5 before and 3 in this packet it becomes 8,
    // and the packet's last byte has place 7, counted from 0.
    sender.dinBytes += midiBytes;
    for (uint32_t sample : matched.events) {
        --owedOf(sender, sample).packets;
        // Each later packet of the event overwrites the time, so the last one stands: a SysEx
        // whose packets complete at 100 and 200 ends with 200.
        sender.out.samples[sample].wireNs = completeNs;
        if (midiBytes > 0) {
            sender.out.samples[sample].dinNs = sender.dinBytes - 1;
        }
    }
    if (sender.capturePort == 0 || midiBytes == 0) {
        settle(sender);
        return;
    }
    // Ends up at the stream that took the packet's last byte, which is where the mark must go.
    BackStream* pLast = nullptr;
    for (uint32_t n = 0; n < midiBytes; ++n) {
        const uint8_t b = packet[1 + n];
        pLast = b >= 0xF8 ? &sender.realTime : &sender.plain;
        pLast->bytes.push_back(b);
        ++pLast->pushed;
    }
    if (matched.events.count > 0) {
        // Every event in the packet waits for the packet's last byte, even one that gave only its
        // first.
        for (uint32_t sample : matched.events) {
            ++owedOf(sender, sample).captures;
        }
        // The ordinal counts from 0 within the stream: after 8 bytes pushed the mark is 7, and
        // backByte meets it when matched reaches 8.
        pLast->marks.push_back({pLast->pushed - 1, matched.events});
    }
}

// Lets go of what the oldest events owed once they wait for nothing more;
// only events a lost packet or byte holds up are kept to the end.
void LatencyRecorder::settle(Sender& sender) {
    while (!sender.owed.empty()) {
        // Works strictly from the oldest event, so finished younger ones stay queued behind an
        // unfinished one. That keeps owed a gapless run starting at owedFirst.
        const Owed& oldest = sender.owed.front();
        if (oldest.held || oldest.packets != 0 || oldest.captures != 0) {
            return;
        }
        // Counts events dropped without a packet; finish counts those still queued, so no event is
        // counted twice.
        sender.out.withoutPacket += oldest.linked ? 0 : 1;
        sender.owed.pop_front();
        // Must move together with the pop, or owedOf would return another event's entry.
        ++sender.owedFirst;
    }
}

void LatencyRecorder::backByte(Sender& sender, uint8_t b, int64_t timeNs) {
    if (!sender.out.captureUnfollowed.empty()) {
        return;
    }
    // Each stream is compared in its own order, so a real-time byte may overtake plain bytes
    // without being taken for a difference.
    BackStream& stream = b >= 0xF8 ? sender.realTime : sender.plain;
    if (stream.bytes.empty() || stream.bytes.front() != b) {
        sender.out.captureUnfollowed = "a byte captured back is not the next the device received on cable " +
                                       std::to_string(sender.out.cable) + ": the bytes from it on are not matched";
        return;
    }
    stream.bytes.pop_front();
    ++stream.matched;
    // Marks are queued with rising ordinals and matched grows by one, so only the front mark can
    // be due.
    if (!stream.marks.empty() && stream.marks.front().ordinal + 1 == stream.matched) {
        for (uint32_t sample : stream.marks.front().events) {
            --owedOf(sender, sample).captures;
            sender.out.samples[sample].captureNs = timeNs;
        }
        stream.marks.pop_front();
        settle(sender);
    }
}

void LatencyRecorder::transferCompleted(const CapturedTransfer& transfer) {
    if (transfer.kind != TransferKind::Bulk || transfer.completeNs < 0 || transfer.isIn() || mCutShort) {
        return;
    }
    if (transfer.status != TransferStatus::Success) {
        // What the device took of a failed transfer, and so the order of
        // what follows, is not known.
        mCutShort = true;
        // Only the wire side ends here. Bytes of packets matched earlier may still come back and
        // get their capture times.
        for (Sender& sender : mSenders) {
            if (sender.out.wireUnfollowed.empty()) {
                sender.out.wireUnfollowed = "an OUT transfer failed: the packets from it on are not matched";
            }
        }
        return;
    }
    for (size_t at = 0; at + 4 <= transfer.bytes.size(); at += 4) {
        const MidiPacket4 packet = {transfer.bytes[at], transfer.bytes[at + 1], transfer.bytes[at + 2],
                                    transfer.bytes[at + 3]};
        const auto found = mSenderOfCable.find(uint8_t(packet[0] >> 4));
        // Packets on a cable no sender uses are passed over here and do not affect any port's
        // times.
        if (found != mSenderOfCable.end()) {
            outPacket(mSenders[found->second], packet, transfer.completeNs);
        }
    }
}

void LatencyRecorder::eventsCaptured(std::span<const CapturedEvent> events) {
    for (const CapturedEvent& event : events) {
        const auto found = mSenderOfCapturePort.find(event.port);
        if (found == mSenderOfCapturePort.end()) {
            continue;
        }
        for (uint8_t b : event.bytes) {
            backByte(mSenders[found->second], b, event.timeNs);
        }
    }
}

LatencySamples LatencyRecorder::finish(const std::function<std::vector<int64_t>(uint8_t cable)>& dinTimesNs) {
    LatencySamples result;
    result.recorded = true;
    for (Sender& sender : mSenders) {
        // Events the wire never asked for get their samples too, without times.
        while (makeExpected(sender, false)) {
            // The packets are thrown away, but their events keep a packet count above 0, and that
            // marks them below as not on the wire.
            sender.expected.clear();
        }
        std::vector<int64_t> din;
        if (sender.out.dinUnfollowed.empty()) {
            din = dinTimesNs(uint8_t(sender.out.cable));
        }
        // The events still owed something lack those times.
        for (size_t n = sender.owedFirst; n < sender.out.samples.size(); ++n) {
            LatencySample& sample = sender.out.samples[n];
            // Samples before owedFirst have all they waited for and keep their times; owed begins
            // at that sample, hence the subtraction.
            const Owed& owed = sender.owed[n - sender.owedFirst];
            sender.out.withoutPacket += owed.linked ? 0 : 1;
            // An event can have a time and still not be complete: a SysEx with one of two packets
            // seen carries the first one's time, which has to be cleared.
            const bool onWire = owed.linked && owed.packets == 0 && !owed.held;
            if (!onWire) {
                sample.wireNs = kNoTimeNs;
                sample.dinNs = kNoTimeNs;
            }
            if (!onWire || owed.captures != 0) {
                sample.captureNs = kNoTimeNs;
            }
        }
        for (LatencySample& sample : sender.out.samples) {
            // Turns the byte's place into a time, after the loop above has cleared incomplete
            // events. Place 7 needs at least 8 times in din; with 7 the event gets none.
            sample.dinNs = sample.dinNs >= 0 && size_t(sample.dinNs) < din.size() ? din[size_t(sample.dinNs)] : kNoTimeNs;
        }
        if (sender.out.dinUnfollowed.empty() && size_t(sender.dinBytes) > din.size()) {
            sender.out.dinUnfollowed = "the 5-pin port put out " + std::to_string(din.size()) + " of the " +
                                       std::to_string(sender.dinBytes) + " MIDI bytes its cable carried";
        }
        // Moves the samples out of the sender, so finish can give them only once.
        result.ports.push_back(std::move(sender.out));
    }
    return result;
}

} // namespace txq7sim
