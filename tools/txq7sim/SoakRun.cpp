/*
 * Runs the simulated machine from a single seed: one generator draws the device's shape, then the
 * fault plan, then the traffic, so an added or moved draw changes what a seed produces from there
 * on. soakTraffic numbers its ports from 1 without gaps, and soakOnce maps those numbers to the
 * ports that have a render pin before it sends anything. After the drain come the verifier's
 * records, the event accounting and, if no fault fired, a byte comparison with expectedLoopback.
 * The first check that fails ends the run and puts its text in the outcome.
 */
#include "SoakRun.h"

#include <algorithm>
#include <iterator>

#include "CommandRuns.h"
#include "DeviceBuilder.h"
#include "KernelMachine.h"
#include "adapter/DeviceQuirks.h"
#include "sim/usb/UsbFaultPlan.h"

namespace txq7sim {

namespace {

// Both maxima can be reached, since the draws take a remainder by the maximum plus one: 0 to 40
// events for a port, 0 to 200 data bytes in a SysEx.
constexpr uint32_t kSoakEventsPerPortMax = 40;
constexpr uint32_t kSoakSysExDataBytesMax = 200;
constexpr int64_t kSoakSpanNs = 300'000'000;

bool isChannelStatus(uint8_t b) { return b >= 0x80 && b < 0xF0; }

// One port's messages: each event one message, a data-only event continuing
// the running status of the channel message before it.
void portTraffic(std::mt19937_64& random, uint32_t port, int64_t spanNs, std::vector<ScheduledEvent>& out) {
    const uint32_t count = uint32_t(random() % (kSoakEventsPerPortMax + 1));
    bool running = false;
    for (uint32_t n = 0; n < count; ++n) {
        ScheduledEvent event;
        event.port = port;
        event.timeNs = int64_t(random() % uint64_t(spanNs));
        const uint32_t kind = uint32_t(random() % 10);
        // Of ten equally likely kinds, 0 to 4 are full notes, 5 and 6 data-only notes, 7 and 8
        // SysEx, 9 a real-time byte. Kinds 5 and 6 become full notes while no status runs, so a
        // data-only event always has a status to continue.
        if (kind < 5 || (kind < 7 && !running)) {
            const uint8_t status = uint8_t((random() % 2 == 0 ? 0x90 : 0x80) | (random() % 16));
            event.bytes = {status, uint8_t(random() % 128), uint8_t(random() % 128)};
            running = true;
        } else if (kind < 7) {
            event.bytes = {uint8_t(random() % 128), uint8_t(random() % 128)};
        } else if (kind < 9) {
            event.bytes.push_back(0xF0);
            const uint32_t length = uint32_t(random() % (kSoakSysExDataBytesMax + 1));
            for (uint32_t b = 0; b < length; ++b) {
                event.bytes.push_back(uint8_t(random() % 128));
            }
            event.bytes.push_back(0xF7);
            running = false; // a system message ends running status
        } else {
            // A real-time byte leaves running as it is, so a data-only event may come right after
            // it.
            event.bytes = {uint8_t(random() % 2 == 0 ? 0xF8 : 0xFE)};
        }
        out.push_back(std::move(event));
    }
}

// A random fault plan on the bulk endpoints, or none (about half the runs).
void addFaults(std::mt19937_64& random, sim::UsbFaultPlan& plan) {
    using sim::UsbFaultAction;
    using sim::UsbRequestKind;
    struct Choice {
        UsbRequestKind kind;
        UsbFaultAction action;
    };
    static constexpr Choice kChoices[] = {
        {UsbRequestKind::BulkOut, UsbFaultAction::Fail},          {UsbRequestKind::BulkIn, UsbFaultAction::Fail},
        {UsbRequestKind::BulkOut, UsbFaultAction::NeverComplete}, {UsbRequestKind::BulkIn, UsbFaultAction::Delay},
        {UsbRequestKind::BulkOut, UsbFaultAction::Delay},         {UsbRequestKind::BulkOut, UsbFaultAction::CompleteInline},
        {UsbRequestKind::BulkIn, UsbFaultAction::Truncate},       {UsbRequestKind::BulkIn, UsbFaultAction::OddLength},
        {UsbRequestKind::BulkIn, UsbFaultAction::HighCables},     {UsbRequestKind::BulkOut, UsbFaultAction::Unplug},
    };
    if (random() % 2 == 0) {
        return;
    }
    const uint32_t rules = 1 + uint32_t(random() % 3);
    for (uint32_t n = 0; n < rules; ++n) {
        const Choice& choice = kChoices[random() % std::size(kChoices)];
        sim::UsbFaultRule rule;
        rule.kind = choice.kind;
        rule.action = choice.action;
        rule.skip = uint32_t(random() % 20);
        // An Unplug rule takes no draw here and the others take one, so the choice of action also
        // shifts every later draw.
        rule.count = choice.action == UsbFaultAction::Unplug ? 1 : uint32_t(1 + random() % 5);
        rule.probability = 0.5;
        rule.pend = random() % 2 == 0;
        // In units of 100 ns, 10'000 is 1 ms, so the delay is 1 to 100 ms against 300 ms of
        // traffic.
        rule.delay100ns = 10'000 * (1 + random() % 100);
        rule.bytes = uint32_t(random() % 16);
        plan.add(rule);
    }
}

std::string shapeText(const DeviceShape& shape) {
    return std::string(shape.vendorId == kCableOffsetQuirkDevices[0].idVendor ? "cable-offset quirk, " : "") +
           std::to_string(shape.outCables) + " out x " + std::to_string(shape.inCables) + " in, " +
           std::to_string(shape.maxPacketBytes) + "-byte packets" + (shape.audioEndpoints ? "" : ", 7-byte endpoints");
}

// Works on its own copy of the outcome, so the shape, event count and fault hits gathered so far
// are returned with the failure.
SoakOutcome fail(SoakOutcome outcome, std::string why) {
    outcome.passed = false;
    outcome.failure = std::move(why);
    return outcome;
}

} // namespace

// Builds each port's messages separately, then merges them by time. spanNs must be above zero
// because portTraffic takes a remainder by it; with ports 0 the result is empty.
std::vector<ScheduledEvent> soakTraffic(std::mt19937_64& random, uint32_t ports, int64_t spanNs) {
    std::vector<ScheduledEvent> events;
    for (uint32_t port = 1; port <= ports; ++port) {
        std::vector<ScheduledEvent> own;
        portTraffic(random, port, spanNs, own);
        // Times are drawn apart from the order of the messages: sort them
        // and hand them out in message order, so running status holds.
        std::vector<int64_t> times;
        for (const ScheduledEvent& event : own) {
            times.push_back(event.timeNs);
        }
        std::sort(times.begin(), times.end());
        for (size_t n = 0; n < own.size(); ++n) {
            // Messages drawn at 9, 2 and 5 get the times 2, 5 and 9, so the first message is still
            // sent first.
            own[n].timeNs = times[n];
            events.push_back(std::move(own[n]));
        }
    }
    // The sort must be stable: two messages of one port may share a time, and swapping them could
    // put a data-only event ahead of the status it continues.
    std::stable_sort(events.begin(), events.end(),
                     [](const ScheduledEvent& a, const ScheduledEvent& b) { return a.timeNs < b.timeNs; });
    return events;
}

// Sent 90 3C 40 and then 3E 40, the result is 90 3C 40 90 3E 40. Only an event's first byte is
// examined, so each event must hold one whole message and the events must be in the order they
// were sent.
std::vector<uint8_t> expectedLoopback(const std::vector<ScheduledEvent>& events, uint32_t port) {
    std::vector<uint8_t> bytes;
    uint8_t running = 0;
    for (const ScheduledEvent& event : events) {
        if (event.port != port || event.bytes.empty()) {
            continue;
        }
        const uint8_t first = event.bytes[0];
        if (first < 0x80 && running != 0) {
            bytes.push_back(running);
        } else if (isChannelStatus(first)) {
            running = first;
        } else if (first < 0xF8) {
            // First bytes F0 to F7 end running status; F8 and above match none of the cases and
            // leave it alone.
            running = 0;
        }
        bytes.insert(bytes.end(), event.bytes.begin(), event.bytes.end());
    }
    return bytes;
}

SoakOutcome soakOnce(uint64_t seed) {
    std::mt19937_64 random(seed);
    DeviceShape shape = randomDeviceShape(random);
    // Some runs are devices of the cable-offset quirk table: their render
    // cables count from 1, so in loopback port n's bytes come back on port n+1.
    const bool cableOffset = random() % 5 == 0;
    if (cableOffset) {
        const UsbDeviceId& id = kCableOffsetQuirkDevices[random() % std::size(kCableOffsetQuirkDevices)];
        // The ids must be in place before shapeText and buildMidiDevice read the shape.
        shape.vendorId = id.idVendor;
        shape.productId = id.idProduct;
    }
    SoakOutcome outcome;
    outcome.deviceShape = shapeText(shape);
    KernelMachine machine(false, seed);
    ProbeResult probe;
    std::string error;
    if (!machine.start(buildMidiDevice(shape), DeviceModel::Loopback, probe, error)) {
        return fail(outcome, error);
    }
    std::vector<uint32_t> renderPorts;
    for (uint32_t n = 0; n < probe.ports.size(); ++n) {
        if (probe.ports[n].render) {
            renderPorts.push_back(n + 1);
        }
    }
    if (probe.started && !machine.openPins(renderPorts, error)) {
        machine.finish(0);
        return fail(outcome, error);
    }
    if (probe.started) {
        // The rules are added only after the device has started and its pins are open, so none of
        // them can fire during those steps.
        addFaults(random, *machine.faults());
    }
    std::vector<ScheduledEvent> events = soakTraffic(random, uint32_t(renderPorts.size()), kSoakSpanNs);
    for (ScheduledEvent& event : events) {
        // With render pins on ports 1 and 3, the traffic made for port 2 goes to port 3. From here
        // on the events carry the device's own port numbers, which expectedLoopback is asked for
        // below.
        event.port = renderPorts[event.port - 1];
    }
    const int64_t startNs = machine.nowNs();
    for (const ScheduledEvent& event : events) {
        // Event times count from 0, while the machine's clock has its own reading by now, hence
        // the added start time.
        machine.advanceTo(startNs + event.timeNs);
        machine.send(event.port, event.bytes);
    }
    outcome.eventsSent = events.size();
    // The drain comes before any result is read, so that the records, fault hits and captured
    // bytes cover the whole run.
    machine.finish(kDrainNsMax);
    outcome.faultHits = machine.faultHits();

    const std::vector<std::string> records = machine.verifierRecords();
    if (!records.empty()) {
        return fail(outcome, "verifier: " + records.front());
    }
    if (std::string fault = machine.accountingFault(); !fault.empty()) {
        return fail(outcome, "event accounting: " + fault);
    }
    // The test is for faults that fired, not for rules that were planned: a run whose rules never
    // matched is still compared.
    if (!outcome.faultHits.empty()) {
        return outcome; // what a fault lost or changed is not the loopback's to compare
    }
    const std::vector<CapturedEvent> captured = machine.captured();
    for (uint32_t port : renderPorts) {
        const uint32_t back = cableOffset ? port + 1 : port; // the port the loopback returns it to
        // On a cable-offset device with 4 ports, port 4 would come back on port 5, which does not
        // exist, so it is skipped. The size test must stay first, as it guards the index.
        if (back > probe.ports.size() || !probe.ports[back - 1].capture) {
            continue;
        }
        std::vector<uint8_t> received;
        // Bytes are joined across events, so how the capture side cuts a SysEx into pieces makes
        // no difference to the comparison.
        for (const CapturedEvent& event : captured) {
            if (event.port == back) {
                received.insert(received.end(), event.bytes.begin(), event.bytes.end());
            }
        }
        const std::vector<uint8_t> expected = expectedLoopback(events, port);
        if (received != expected) {
            // The form with both end iterators stops at the shorter sequence: if 4 correct bytes
            // arrive of 6 expected, the first difference is reported at 4.
            auto [pExpected, pReceived] = std::mismatch(expected.begin(), expected.end(), received.begin(),
                                                        received.end());
            return fail(outcome, "port " + std::to_string(port) + " (back on " + std::to_string(back) +
                                     "): received " + std::to_string(received.size()) + " bytes, expected " +
                                     std::to_string(expected.size()) + ", first difference at " +
                                     std::to_string(pExpected - expected.begin()));
        }
    }
    return outcome;
}

} // namespace txq7sim
