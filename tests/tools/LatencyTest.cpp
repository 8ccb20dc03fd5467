// The latency of a play's events: the recorder's matching of each event to
// the packet that carried its last byte and to that byte captured back, on a
// hand-made wire (two ports, running status, a SysEx over two transfers, a
// real-time byte inside it, a message two events complete, a byte no packet
// carries), and what it says when a packet is lost or a transfer fails; the
// percentiles; and real runs of the driver on virtual time: a small song
// whose times follow from the bus's timing, a SysEx flood that the render
// retry lets through in 50 ms steps, and a burst that a 5-pin port puts out
// 320 us a byte behind.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "commands/CommandRuns.h"
#include "machine/DefaultDevice.h"
#include "machine/KernelMachine.h"
#include "report/LatencyFigures.h"
#include "report/LatencyRecorder.h"
#include "report/RunOutputs.h"

namespace txq7sim {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr int64_t kUs = 1000;
constexpr int64_t kMs = 1000 * kUs;
constexpr int64_t kNone = kNoTimeNs;

ProbeResult twoPorts() {
    ProbeResult probe;
    probe.started = true;
    probe.ports = {{"A", true, true}, {"B", true, true}};
    return probe;
}

CapturedTransfer outTransfer(int64_t completeNs, std::vector<MidiPacket4> packets) {
    CapturedTransfer transfer;
    transfer.endpoint = 0x01;
    transfer.submitNs = completeNs - 50 * kUs;
    transfer.completeNs = completeNs;
    for (const MidiPacket4& packet : packets) {
        transfer.bytes.insert(transfer.bytes.end(), packet.begin(), packet.end());
    }
    return transfer;
}

// Hands a finished machine's records to a recorder as a run hands them over.
class RecorderFeed final : public RunListener {
public:
    explicit RecorderFeed(LatencyRecorder& recorder) : mRecorder(recorder) {}
    void transferSubmitted(uint64_t, const CapturedTransfer&) override {}
    void transferCompleted(uint64_t, const CapturedTransfer& transfer) override {
        mRecorder.transferCompleted(transfer);
    }
    void eventsCaptured(std::span<const CapturedEvent> events) override { mRecorder.eventsCaptured(events); }

private:
    LatencyRecorder& mRecorder;
};

// The events of the hand-made wire: n is each one's place in the schedule.
const EventSchedule kSong = {
    {0 * kMs, 1, 0, {0x90, 0x3C, 0x40}},                               // 0: note on
    {0 * kMs, 2, 0, {0x91, 0x40, 0x40}},                               // 1: port 2
    {1 * kMs, 1, 0, {0x3E, 0x40}},                                     // 2: running status
    {2 * kMs, 1, 0, {0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xF7}}, // 3: SysEx, three packets
    {2 * kMs, 2, 0, {0xF8}},                                           // 4: clock, inside 3's packets
    {3 * kMs, 1, 0, {0x90, 0x3C}},                                     // 5: a note on without its velocity...
    {4 * kMs, 1, 0, {0x00}},                                           // 6: ... which comes here
    {5 * kMs, 1, 0, {0xF7}},                                           // 7: an F7 with no SysEx: no packet
};

std::vector<CapturedTransfer> songWire() {
    return {
        outTransfer(100 * kUs, {{0x09, 0x90, 0x3C, 0x40}, {0x19, 0x91, 0x40, 0x40}}),
        outTransfer(1200 * kUs, {{0x09, 0x90, 0x3E, 0x40}}),
        // The clock goes out between the SysEx's packets, on the other cable.
        outTransfer(2300 * kUs, {{0x04, 0xF0, 0x01, 0x02}, {0x1F, 0xF8, 0, 0}, {0x04, 0x03, 0x04, 0x05}}),
        outTransfer(2900 * kUs, {{0x07, 0x06, 0x07, 0xF7}}),
        outTransfer(4100 * kUs, {{0x09, 0x90, 0x3C, 0x00}}),
    };
}

std::vector<CapturedEvent> songCaptured() {
    return {
        {1, 150 * kUs, 1, {0x90, 0x3C, 0x40}, 0},
        {2, 160 * kUs, 1, {0x91, 0x40, 0x40}, 1},
        {1, 1250 * kUs, 1, {0x90, 0x3E, 0x40}, 0},
        {2, 2350 * kUs, 1, {0xF8}, 1},
        {1, 2400 * kUs, 1, {0xF0, 0x01, 0x02, 0x03, 0x04, 0x05}, 0},
        {1, 3000 * kUs, 1, {0x06, 0x07, 0xF7}, 0},
        {1, 4200 * kUs, 1, {0x90, 0x3C, 0x00}, 0},
    };
}

struct Expected {
    uint64_t event;
    int64_t wireNs;
    int64_t captureNs;
};

std::map<uint32_t, std::vector<Expected>> timesOf(const LatencySamples& samples) {
    std::map<uint32_t, std::vector<Expected>> times;
    for (const PortLatencySamples& port : samples.ports) {
        for (const LatencySample& sample : port.samples) {
            times[port.port].push_back({sample.event, sample.wireNs, sample.captureNs});
        }
    }
    return times;
}

bool operator==(const Expected& a, const Expected& b) {
    return a.event == b.event && a.wireNs == b.wireNs && a.captureNs == b.captureNs;
}

void PrintTo(const Expected& e, std::ostream* out) {
    *out << "{event " << e.event << ", wire " << e.wireNs << ", capture " << e.captureNs << "}";
}

TEST(LatencyRecorder, MatchesEachEventToThePacketWithItsLastByteAndThatByteCapturedBack) {
    struct Case {
        const char* name;
        std::function<void(std::vector<CapturedTransfer>&, std::vector<CapturedEvent>&)> change;
        std::vector<Expected> port1;
        std::vector<Expected> port2;
        bool wireFollowed1;    // port 1's wire matched to the end
        bool captureFollowed1;
    };
    const std::vector<Expected> port2 = {{1, 100 * kUs, 160 * kUs}, {4, 2300 * kUs, 2350 * kUs}};
    // Port 1 with nothing known from the SysEx on.
    const std::vector<Expected> cutAtSysEx = {{0, 100 * kUs, 150 * kUs}, {2, 1200 * kUs, 1250 * kUs},
                                              {3, kNone, kNone},         {5, kNone, kNone},
                                              {6, kNone, kNone},         {7, kNone, kNone}};
    const Case cases[] = {
        {"whole",
         [](auto&, auto&) {},
         {{0, 100 * kUs, 150 * kUs},
          {2, 1200 * kUs, 1250 * kUs},
          {3, 2900 * kUs, 3000 * kUs},
          {5, 4100 * kUs, 4200 * kUs},
          {6, 4100 * kUs, 4200 * kUs},
          {7, kNone, kNone}},
         port2, true, true},
        // The SysEx's last packet never reaches the device: the SysEx has
        // no wire time, and the packet after it is not the one expected, so
        // nothing later on the cable is matched; the other cable goes on.
        {"last SysEx packet lost",
         [](auto& wire, auto& captured) {
             wire.erase(wire.begin() + 3);
             captured.erase(captured.begin() + 5);
         },
         cutAtSysEx,
         port2, false, false},
        // A failed OUT transfer: what the device took of it is not known.
        {"transfer failed",
         [](auto& wire, auto& captured) {
             wire[2].status = TransferStatus::Stalled;
             captured.resize(3); // nothing came back from it on
         },
         cutAtSysEx,
         {{1, 100 * kUs, 160 * kUs}, {4, kNone, kNone}}, false, true},
        // The last note does not come back: it reached the wire, not the
        // capture pin.
        {"last note not captured",
         [](auto&, auto& captured) { captured.pop_back(); },
         {{0, 100 * kUs, 150 * kUs},
          {2, 1200 * kUs, 1250 * kUs},
          {3, 2900 * kUs, 3000 * kUs},
          {5, 4100 * kUs, kNone},
          {6, 4100 * kUs, kNone},
          {7, kNone, kNone}},
         port2, true, true},
        // A different byte comes back: the capture side is not followed on.
        {"captured byte differs",
         [](auto&, auto& captured) { captured[2].bytes[1] = 0x3F; },
         {{0, 100 * kUs, 150 * kUs},
          {2, 1200 * kUs, kNone},
          {3, 2900 * kUs, kNone},
          {5, 4100 * kUs, kNone},
          {6, 4100 * kUs, kNone},
          {7, kNone, kNone}},
         port2, true, false},
    };
    const ProbeResult probe = twoPorts();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CapturedTransfer> wire = songWire();
        std::vector<CapturedEvent> captured = songCaptured();
        c.change(wire, captured);
        LatencyRecorder recorder({&kSong, kSong.size(), 0, &probe, DeviceModel::Loopback});
        RecorderFeed feed(recorder);
        replayRun(feed, wire, captured);
        const LatencySamples samples = recorder.finish([](uint8_t) { return std::vector<int64_t>{}; });
        ASSERT_EQ(samples.ports.size(), 2u);
        std::map<uint32_t, std::vector<Expected>> times = timesOf(samples);
        EXPECT_EQ(times[1], c.port1);
        EXPECT_EQ(times[2], c.port2);
        EXPECT_EQ(samples.ports[0].wireUnfollowed.empty(), c.wireFollowed1) << samples.ports[0].wireUnfollowed;
        EXPECT_EQ(samples.ports[0].captureUnfollowed.empty(), c.captureFollowed1)
            << samples.ports[0].captureUnfollowed;
        EXPECT_EQ(samples.ports[0].withoutPacket, 1u) << "the stray F7";
        for (const PortLatencySamples& port : samples.ports) {
            for (const LatencySample& sample : port.samples) {
                EXPECT_EQ(sample.dueNs, kSong.timeNs(sample.event)) << "event " << sample.event;
            }
        }
    }
}

// Without loopback nothing comes back and the figures say why, rather than
// showing a capture time; the 5-pin port's times come from the model's
// record of each byte, the event's last byte being its last packet's last.
TEST(LatencyRecorder, OtherModelsSayWhyACaptureTimeIsMissingAndDinTakesItsLastBytesTime) {
    const ProbeResult probe = twoPorts();
    LatencyRecorder recorder({&kSong, kSong.size(), 0, &probe, DeviceModel::Din});
    RecorderFeed feed(recorder);
    replayRun(feed, songWire(), {});
    // One time per MIDI byte each cable carried, 1 ms apart from 10 ms on.
    const LatencySamples samples = recorder.finish([](uint8_t cable) {
        std::vector<int64_t> times;
        for (int n = 0; n < (cable == 0 ? 18 : 4); ++n) {
            times.push_back(10 * kMs + n * kMs);
        }
        return times;
    });
    ASSERT_EQ(samples.ports.size(), 2u);
    EXPECT_EQ(samples.ports[0].captureUnfollowed, "the din model sends nothing back");
    EXPECT_EQ(samples.ports[0].dinUnfollowed, "");
    // Port 1's MIDI bytes: note 3, note 3, SysEx 3+3+3, note 3: the last
    // bytes of its events are its 3rd, 6th, 15th, 18th and 18th.
    std::vector<int64_t> din;
    for (const LatencySample& sample : samples.ports[0].samples) {
        din.push_back(sample.dinNs);
    }
    EXPECT_EQ(din, (std::vector<int64_t>{12 * kMs, 15 * kMs, 24 * kMs, 27 * kMs, 27 * kMs, kNone}));
    EXPECT_EQ(samples.ports[1].samples[1].dinNs, 13 * kMs) << "the clock is port 2's 4th byte";
    for (const LatencySample& sample : samples.ports[0].samples) {
        EXPECT_EQ(sample.captureNs, kNone);
    }
}

// Nearest-rank percentiles, the largest delay, the last one and the events
// over 10 ms, per point; a point not followed has no figures.
TEST(LatencyFigures, PercentilesAreNearestRankAndLateEventsAreThoseOverTenMilliseconds) {
    struct Case {
        std::vector<int64_t> delaysMs;
        int64_t p50Ms, p99Ms, maxMs, lastMs;
        uint64_t late;
    };
    std::vector<int64_t> hundred;
    for (int64_t n = 100; n >= 1; --n) {
        hundred.push_back(n);
    }
    const Case cases[] = {
        {{7}, 7, 7, 7, 7, 0},
        {{1, 30, 2}, 2, 30, 30, 2, 1},
        {{10, 11, 10, 9}, 10, 11, 11, 9, 1},
        {hundred, 50, 99, 100, 1, 90},
    };
    for (const Case& c : cases) {
        LatencySamples samples;
        samples.recorded = true;
        PortLatencySamples port;
        port.captureUnfollowed = "the ideal model sends nothing back";
        port.dinUnfollowed = "only the din model has 5-pin ports";
        for (size_t n = 0; n < c.delaysMs.size(); ++n) {
            const int64_t due = int64_t(n) * kMs;
            port.samples.push_back({n, due, due + c.delaysMs[n] * kMs, kNone, kNone});
        }
        samples.ports.push_back(port);
        const PortLatency figures = summariseLatency(samples)[0];
        EXPECT_EQ(figures.events, c.delaysMs.size());
        EXPECT_EQ(figures.wire.p50Ns, c.p50Ms * kMs) << c.delaysMs.size();
        EXPECT_EQ(figures.wire.p99Ns, c.p99Ms * kMs) << c.delaysMs.size();
        EXPECT_EQ(figures.wire.maxNs, c.maxMs * kMs) << c.delaysMs.size();
        EXPECT_EQ(figures.wire.lastNs, c.lastMs * kMs) << c.delaysMs.size();
        EXPECT_EQ(figures.wire.late, c.late) << c.delaysMs.size();
        EXPECT_EQ(figures.capture.count, 0u);
        EXPECT_EQ(figures.capture.missing, 0u) << "not followed, so nothing is missing";
        const std::string text = formatLatencyText(samples);
        EXPECT_NE(text.find("port 1 capture: the ideal model sends nothing back"), std::string::npos) << text;
    }
}

// ---- Real runs of the driver on the simulated machine, on virtual time.

LatencySamples playAndFollow(const EventSchedule& events, DeviceModel model) {
    KernelMachine machine(false);
    ProbeResult probe;
    std::string error;
    EXPECT_TRUE(machine.start(defaultDevice(), model, probe, error)) << error;
    EXPECT_TRUE(machine.openPins(events.ports(), error)) << error;
    const int64_t startNs = machine.nowNs();
    EXPECT_EQ(machine.sendAll(events, startNs, [](size_t) {}), events.size());
    machine.finish(kDrainNsMax);
    EXPECT_EQ(machine.verifierRecords(), std::vector<std::string>{});
    LatencyRecorder recorder({&events, events.size(), startNs, &probe, model});
    RecorderFeed feed(recorder);
    replayRun(feed, machine.transfers(), machine.captured());
    return recorder.finish([&](uint8_t cable) { return machine.dinTimesNs(cable); });
}

class DriverLatency : public testing::Test {};

// Notes far apart on two ports: each goes out alone in a transfer of one
// packet, which a full-speed bus moves in a 19th of a 1 ms frame (rounded up
// to the 100 ns the bus counts in): 52.7 us after it was due; in loopback
// it comes back in an IN transfer of the same size, 105.4 us after due.
TEST_F(DriverLatency, NotesAloneOnTheBusAreOnTheWireOnePacketsTimeAfterDue) {
    const EventSchedule song = {
        {0 * kMs, 1, 0, {0x90, 0x3C, 0x40}},
        {5 * kMs, 2, 0, {0x91, 0x40, 0x40}},
        {10 * kMs, 1, 0, {0x3C, 0x00}}, // running status
        {20 * kMs, 1, 0, {0xC0, 0x05}},
    };
    constexpr int64_t kOnePacketNs = 52'700;
    for (DeviceModel model : {DeviceModel::Ideal, DeviceModel::Loopback}) {
        const LatencySamples samples = playAndFollow(song, model);
        ASSERT_EQ(samples.ports.size(), 2u);
        const int64_t start = samples.ports[0].samples[0].dueNs;
        for (const PortLatencySamples& port : samples.ports) {
            for (const LatencySample& sample : port.samples) {
                EXPECT_EQ(sample.dueNs - start, song.timeNs(sample.event)) << sample.event;
                EXPECT_EQ(sample.wireNs - sample.dueNs, kOnePacketNs) << "event " << sample.event;
                EXPECT_EQ(sample.captureNs == kNone ? kNone : sample.captureNs - sample.dueNs,
                          model == DeviceModel::Loopback ? 2 * kOnePacketNs : kNone)
                    << "event " << sample.event;
            }
        }
        const std::vector<PortLatency> figures = summariseLatency(samples);
        EXPECT_EQ(figures[0].wire.p50Ns, kOnePacketNs);
        EXPECT_EQ(figures[0].wire.maxNs, kOnePacketNs);
        EXPECT_EQ(figures[0].wire.late, 0u);
    }
}

// Two ports at once through the driver: a SysEx of 300 bytes (a hundred
// packets) on port 1 and notes in running status on port 2, all due
// together, then one note each. Each event's wire time is the completion of
// the transfer that holds its last packet, found here on the wire itself by
// its bytes (each note has a key of its own), and its capture time the
// stamp of the captured message with that byte.
TEST_F(DriverLatency, EachEventsTimesAreThoseOfTheTransferAndCaptureHoldingItsLastByte) {
    EventSchedule song;
    Bytes sysEx(302, 0x11);
    sysEx.front() = 0xF0;
    sysEx.back() = 0xF7;
    song.add(0, 1, 0, sysEx);
    song.add(0, 2, 0, Bytes{0x91, 0x30, 0x40});
    for (uint8_t key = 0x31; key < 0x3A; ++key) {
        song.add(0, 2, 0, Bytes{key, 0x40}); // running status
    }
    song.add(1 * kMs, 1, 0, Bytes{0x90, 0x50, 0x40});
    song.add(1 * kMs, 2, 0, Bytes{0x3A, 0x40});
    KernelMachine machine(false);
    ProbeResult probe;
    std::string error;
    ASSERT_TRUE(machine.start(defaultDevice(), DeviceModel::Loopback, probe, error)) << error;
    ASSERT_TRUE(machine.openPins(song.ports(), error)) << error;
    const int64_t startNs = machine.nowNs();
    ASSERT_EQ(machine.sendAll(song, startNs, [](size_t) {}), song.size());
    machine.finish(kDrainNsMax);
    LatencyRecorder recorder({&song, song.size(), startNs, &probe, DeviceModel::Loopback});
    RecorderFeed feed(recorder);
    const std::vector<CapturedTransfer> transfers = machine.transfers();
    const std::vector<CapturedEvent> captured = machine.captured();
    replayRun(feed, transfers, captured);
    const LatencySamples samples = recorder.finish([](uint8_t) { return std::vector<int64_t>{}; });

    // The last byte of each event: the key of a note, the F7 of the SysEx.
    const auto lastByte = [&](uint64_t event) -> uint8_t {
        const std::span<const uint8_t> bytes = song[event].bytes;
        return bytes.back() == 0xF7 ? 0xF7 : bytes[bytes.size() - 2];
    };
    const auto wireOf = [&](uint32_t cable, uint8_t b) {
        int64_t found = kNone;
        for (const CapturedTransfer& transfer : transfers) {
            for (size_t at = 0; !transfer.isIn() && at + 4 <= transfer.bytes.size(); at += 4) {
                const bool mine = transfer.bytes[at] >> 4 == cable &&
                                  (b == 0xF7 ? (transfer.bytes[at] & 0x0F) >= 5 && (transfer.bytes[at] & 0x0F) <= 7
                                             : transfer.bytes[at + 2] == b);
                if (mine) {
                    EXPECT_EQ(found, kNone) << "one packet holds it";
                    found = transfer.completeNs;
                }
            }
        }
        return found;
    };
    const auto captureOf = [&](uint32_t port, uint8_t b) {
        int64_t found = kNone;
        for (const CapturedEvent& event : captured) {
            const bool mine = event.port == port && (b == 0xF7 ? event.bytes.back() == 0xF7
                                                               : event.bytes.size() == 3 && event.bytes[1] == b);
            if (mine) {
                found = event.timeNs;
            }
        }
        return found;
    };
    ASSERT_EQ(samples.ports.size(), 2u);
    size_t checked = 0;
    for (const PortLatencySamples& port : samples.ports) {
        EXPECT_EQ(port.wireUnfollowed, "");
        EXPECT_EQ(port.captureUnfollowed, "");
        for (const LatencySample& sample : port.samples) {
            const uint8_t b = lastByte(sample.event);
            EXPECT_EQ(sample.dueNs, startNs + song.timeNs(sample.event));
            EXPECT_EQ(sample.wireNs, wireOf(port.cable, b)) << "event " << sample.event;
            EXPECT_EQ(sample.captureNs, captureOf(port.port, b)) << "event " << sample.event;
            EXPECT_NE(sample.captureNs, kNone);
            ++checked;
        }
    }
    EXPECT_EQ(checked, song.size());
    // The SysEx's hundred packets, 400 bytes, go first in one transfer: 7
    // bus packets of 64 bytes, 7/19 of a 1 ms frame.
    EXPECT_EQ(samples.ports[0].samples[0].wireNs - samples.ports[0].samples[0].dueNs, 368'500);
}

// SysEx far beyond what the output queue holds, all due at once: the bus
// empties the queue long before the render stream's retry timer lets the
// next part in 50 ms after the last, so the events reach the wire in groups
// 50 ms apart, and the figures show those steps as they are.
TEST_F(DriverLatency, SysExFloodReachesTheWireInTheRenderRetrysFiftyMillisecondSteps) {
    EventSchedule flood;
    for (uint32_t n = 0; n < 400; ++n) {
        Bytes sysEx(1000, uint8_t(n % 0x80));
        sysEx.front() = 0xF0;
        sysEx.back() = 0xF7;
        flood.add(0, 1, 0, sysEx);
    }
    const LatencySamples samples = playAndFollow(flood, DeviceModel::Loopback);
    ASSERT_EQ(samples.ports.size(), 1u);
    ASSERT_EQ(samples.ports[0].wireUnfollowed, "");
    // The groups: wire times more than 10 ms after the one before start one.
    std::vector<int64_t> groupStarts;
    int64_t last = kNone;
    for (const LatencySample& sample : samples.ports[0].samples) {
        ASSERT_NE(sample.wireNs, kNone) << "event " << sample.event;
        ASSERT_NE(sample.captureNs, kNone) << "event " << sample.event;
        if (last == kNone || sample.wireNs - last > 10 * kMs) {
            groupStarts.push_back(sample.wireNs - sample.dueNs);
        }
        last = sample.wireNs;
    }
    ASSERT_GE(groupStarts.size(), 5u) << "400 kB take several retries";
    // The first group went as the events were sent, before the first
    // refusal armed the timer; every retry after it refills the queue at
    // once and arms the timer again.
    EXPECT_GE(groupStarts[1] - groupStarts[0], 50 * kMs);
    for (size_t n = 2; n < groupStarts.size(); ++n) {
        EXPECT_EQ(groupStarts[n] - groupStarts[n - 1], 50 * kMs) << "group " << n;
    }
    const PortLatency figures = summariseLatency(samples)[0];
    EXPECT_GE(figures.wire.maxNs, int64_t(groupStarts.size() - 1) * 50 * kMs);
    EXPECT_GT(figures.wire.late, 0u);
    EXPECT_GE(figures.capture.maxNs, figures.wire.maxNs);
}

// Notes all due at once on a 5-pin port: the port puts each of their three
// bytes out 320 us after the one before, never idle, so the n-th note's
// last byte leaves 3 x 320 us later than the one before it and the port ends
// the burst as far behind as all its bytes take.
TEST_F(DriverLatency, DinPortFallsBehindByThreeHundredTwentyMicrosecondsAByte) {
    constexpr uint32_t kNotes = 200;
    EventSchedule burst;
    for (uint32_t n = 0; n < kNotes; ++n) {
        burst.add(0, 1, 0, Bytes{0x90, uint8_t(n % 0x80), 0x40});
    }
    const LatencySamples samples = playAndFollow(burst, DeviceModel::Din);
    ASSERT_EQ(samples.ports.size(), 1u);
    const PortLatencySamples& port = samples.ports[0];
    ASSERT_EQ(port.dinUnfollowed, "");
    ASSERT_EQ(port.samples.size(), kNotes);
    const int64_t first = port.samples[0].dinNs - port.samples[0].dueNs;
    EXPECT_GT(first, 3 * 320 * kUs) << "three bytes after the first transfer reached the device";
    EXPECT_LE(first, 3 * 320 * kUs + kMs);
    for (uint32_t n = 1; n < kNotes; ++n) {
        ASSERT_EQ(port.samples[n].dinNs - port.samples[n - 1].dinNs, 3 * 320 * kUs) << "note " << n;
    }
    const PortLatency figures = summariseLatency(samples)[0];
    EXPECT_EQ(figures.din.maxNs, first + (kNotes - 1) * 3 * 320 * kUs);
    EXPECT_EQ(figures.din.lastNs, figures.din.maxNs);
    EXPECT_EQ(figures.capture.count, 0u);
    const std::string text = formatLatencyText(samples);
    EXPECT_NE(text.find("5-pin port 1 (cable 0)"), std::string::npos) << text;
}

} // namespace
} // namespace txq7sim
