// The run's accounting of MIDI data: what reached the device and what came
// back, set against what was sent, so that a run in which data went missing
// or changed on the way cannot pass.
//
//   play, every model: per port that sent, the packets on the bulk OUT wire
//       for the port's cable must be those an independent encoder
//       (ReferenceEncoder) makes of the bytes the port sent;
//   play, loopback: the MIDI bytes the capture pin of that cable's port
//       received must be the bytes of the packets the device received on the
//       cable (real-time bytes, which a decoder may hand over ahead of a SysEx
//       they interrupt, are compared as a sequence of their own); a capture
//       port that received bytes nothing sent fails too;
//   inject: the bytes the driver's IN transfers read must be the bytes
//       the device sent, in order;
//   always: a run in which no byte reached the device (play) or the driver
//       (inject) fails.
//
// Bytes are compared, not messages, so the check does not depend on how the
// capture side groups a SysEx into events. The accountant takes the
// transfers and events as the run makes them and keeps only what is on its
// way (packets not yet compared), never the whole run.
#pragma once

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "commands/Commands.h"
#include "commands/EventSchedule.h"
#include "formats/CaptureFile.h"
#include "formats/CapturedEvents.h"
#include "report/ProbeReport.h"
#include "soak/ReferenceEncoder.h"

namespace txq7sim {

struct AccountingInput {
    const EventSchedule* pSent = nullptr;      // play: the events to send, in order...
    size_t sentEvents = 0;                     // ... of which the first these many were sent
    std::span<const uint8_t> injected;         // inject: the bytes the device sent, its transfers joined
    const ProbeResult* pProbe = nullptr;       // the ports, their pins and the cable offset
    bool inject = false;
    bool loopback = false;                     // the device model sends OUT cable n back on IN cable n
};

// play: what became of one sending port's events on the wire.
struct PortDelivery {
    uint32_t port = 1;
    uint64_t events = 0;        // the events it was sent
    uint64_t eventsReached = 0; // of them, those whose every packet the device received, in order
};

struct Accounting {
    std::string compared;                // what was compared, for the report line
    std::vector<std::string> mismatches; // empty: everything agreed
    std::vector<PortDelivery> delivery;  // play, per sending port
};

class RunAccountant {
public:
    explicit RunAccountant(const AccountingInput& input);

    // Every transfer as it completes, in completion order; only successful
    // bulk transfers count.
    void transferCompleted(const CapturedTransfer& transfer);
    // The events the capture pins delivered, each port's in order, after
    // the OUT transfers whose bytes they bring back.
    void eventsCaptured(std::span<const CapturedEvent> events);
    // A run stopped early sent only its first `events` events: the rest is
    // not expected on the wire (the wire carries nothing of them, so nothing
    // read so far is beyond them).
    void sentOnly(size_t events) { mInput.sentEvents = std::min(mInput.sentEvents, events); }
    // The device was pulled: from now on the wire may stop anywhere, and OUT
    // transfers may fail with the device gone or be cancelled. What reached
    // the device, and in loopback what came back, must still be the start
    // of what was sent, in order, nothing twice, nothing that was not sent.
    void unplugged() { mUnplugged = true; }
    // What was compared and every difference, once the run is over.
    Accounting finish();

private:
    // The MIDI bytes in order, real-time bytes apart: a decoder may hand a
    // real-time byte over ahead of the SysEx it interrupts.
    struct Stream {
        std::deque<uint8_t> plain;
        std::deque<uint8_t> realTime;
    };
    // One sending port: its bytes go through the reference encoder as the
    // wire asks for packets.
    struct Sender {
        uint32_t port = 0;
        uint8_t cable = 0;
        size_t nextEvent = 0;   // in the input's events
        ReferenceEncoder encoder;
        bool closed = false;    // the stream's stop was offered to the encoder
        std::deque<MidiPacket4> expected;
        uint64_t bytesSent = 0;
        uint64_t packetsSeen = 0;
        uint64_t packetsMade = 0;
        std::string mismatch;   // the first difference on the wire
        uint64_t events = 0;          // events of the port fed to the encoder
        uint64_t packetsProduced = 0; // packets the encoder made of them
        // For each fed event whose packets have not all been seen: the
        // packet count its last packet brings the port to.
        std::deque<uint64_t> eventEnds;
        uint64_t eventsReached = 0;
        // Loopback: the MIDI bytes of its packets, to come back.
        uint32_t capturePort = 0; // 0: no capture port has its cable
        Stream back;
        uint64_t bytesOut = 0;  // MIDI bytes of the packets the device received
        uint64_t bytesBack = 0; // matched so far
        bool backDiffers = false;
    };

    bool makeExpected(Sender& sender, bool withStop);
    void countReached(Sender& sender);
    void outPacket(const MidiPacket4& packet);
    void backByte(Sender& sender, uint8_t b);
    void finishPlay(Accounting& result);
    void finishInject(Accounting& result);

    AccountingInput mInput;
    std::vector<Sender> mSenders;
    std::map<uint8_t, size_t> mSenderOfCable;
    std::map<uint32_t, size_t> mSenderOfCapturePort;
    bool mCutShort = false;   // an OUT transfer failed
    bool mUnplugged = false;
    uint64_t mPacketsOut = 0;
    std::map<uint8_t, uint64_t> mStrayPackets; // by cable no port sent on
    std::map<uint32_t, uint64_t> mStrayBytes;  // by capture port nothing sent to
    // Inject.
    size_t mInjectedAt = 0;   // injected bytes matched
    uint64_t mInBytes = 0;
    std::string mInMismatch;
};

} // namespace txq7sim
