// Follows each event of a play from the time it was due to the bulk OUT
// packet that carried its last byte, to the capture pin that received that
// byte back (loopback) and to the 5-pin port that put it out (din).
//
// An event's packets are found as the accountant finds the wire's packets:
// the reference encoder makes, in order, the packets the bytes each port
// sent must become, and the n-th packet on the port's cable is its n-th
// packet. While making them it notes which events each packet carries bytes
// of: running status, a SysEx over many packets (and transfers), a real-time
// byte inside one and bytes held until a later event completes a message all
// come out exactly. The wire's packets are compared as they are matched; on
// the first difference, or after a failed OUT transfer, the port's times end
// there and the figures say so. Only what is on its way is kept besides one
// sample per event.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "ToolAssert.h"
#include "commands/Commands.h"
#include "commands/EventSchedule.h"
#include "formats/CaptureFile.h"
#include "formats/CapturedEvents.h"
#include "report/Latency.h"
#include "report/ProbeReport.h"
#include "soak/ReferenceEncoder.h"

namespace txq7sim {

struct LatencyInput {
    const EventSchedule* pSent = nullptr; // the events to send, in order...
    size_t sentEvents = 0;                // ... of which the first these many were sent
    int64_t startNs = 0;                  // the machine's time at the song's time 0
    const ProbeResult* pProbe = nullptr;  // the ports, their pins and the cable offset
    DeviceModel model = DeviceModel::Loopback;
};

class LatencyRecorder {
public:
    explicit LatencyRecorder(const LatencyInput& input);

    // Every transfer as it completes, in completion order.
    void transferCompleted(const CapturedTransfer& transfer);
    // The events the capture pins delivered, after the OUT transfers whose
    // bytes they bring back.
    void eventsCaptured(std::span<const CapturedEvent> events);
    void sentOnly(size_t events) { mInput.sentEvents = std::min(mInput.sentEvents, events); }
    // The samples, once the run is over; dinTimesNs gives, under the din
    // model, the time each MIDI byte of a cable left its 5-pin port, in order.
    LatencySamples finish(const std::function<std::vector<int64_t>(uint8_t cable)>& dinTimesNs);

private:
    // What an event still waits for while the run goes on; an event waits
    // for nothing more once every packet with a byte of it is on the wire
    // and, in loopback, its last byte came back (or it can never have any).
    struct Owed {
        uint32_t packets = 0;  // linked packets not yet on the wire
        uint32_t captures = 0; // packets on the wire whose last byte has not come back
        bool linked = false;   // a packet carries a byte of it
        bool held = false;     // a byte of it waits in the encoder
    };
    // The events a packet carries bytes of: each gave it at least one of
    // its at most three MIDI bytes.
    struct EventSet {
        std::array<uint32_t, 3> ids{};
        uint8_t count = 0;
        const uint32_t* begin() const { return ids.data(); }
        const uint32_t* end() const { return ids.data() + count; }
    };
    struct Packet {
        Packet(const MidiPacket4& packet) : bytes(packet) {}
        MidiPacket4 bytes;
        EventSet events;
    };
    // The mark on a byte to come back: the samples whose packet it ends.
    struct Mark {
        uint64_t ordinal;
        EventSet events;
    };
    // The bytes to come back in order, real-time bytes apart (a decoder may
    // hand one over ahead of the SysEx it interrupts).
    struct BackStream {
        std::deque<uint8_t> bytes;
        std::deque<Mark> marks;
        uint64_t pushed = 0;
        uint64_t matched = 0;
    };
    struct Sender {
        // Until finish(), a sample's dinNs holds its last byte's place in
        // the cable's 5-pin output (kNoTimeNs: none).
        PortLatencySamples out;
        std::deque<Owed> owed; // of the samples from owedFirst on: the older ones wait for nothing
        size_t owedFirst = 0;
        size_t nextEvent = 0;
        ReferenceEncoder encoder;
        bool closed = false;
        std::vector<uint32_t> holding; // samples with bytes in the encoder
        std::deque<Packet> expected;
        uint64_t packetsSeen = 0;
        int64_t dinBytes = 0;
        uint32_t capturePort = 0; // 0: nothing comes back
        BackStream plain;
        BackStream realTime;
    };

    bool makeExpected(Sender& sender, bool withStop);
    void encodeEvent(Sender& sender, const ScheduledEventView& event, size_t index);
    void link(Sender& sender, uint32_t sample, std::vector<Packet>& made, size_t packet);
    void releaseHeld(Sender& sender, std::vector<Packet>& made);
    // Only an event still owed something is asked about.
    static Owed& owedOf(Sender& sender, uint32_t sample) {
        TXQ7SIM_ASSERT(sample >= sender.owedFirst && sample - sender.owedFirst < sender.owed.size());
        return sender.owed[sample - sender.owedFirst];
    }
    void settle(Sender& sender);
    void outPacket(Sender& sender, const MidiPacket4& packet, int64_t completeNs);
    void backByte(Sender& sender, uint8_t b, int64_t timeNs);

    LatencyInput mInput;
    std::vector<Sender> mSenders;
    std::map<uint8_t, size_t> mSenderOfCable;
    std::map<uint32_t, size_t> mSenderOfCapturePort;
    bool mCutShort = false;
};

} // namespace txq7sim
