/*
 * Draws one soak run's streams, timed actions and faults into a SoakPlan; nothing is run here.
 * planStreams lists the streams port by port, has planLife turn each into actions, then merges
 * those by time. planFaults adds bus, plug-time, pool and allocator faults from the generator its
 * caller passes in, while planIrpFaults seeds one of its own. Draws from one generator form a
 * single sequence, so adding, dropping or reordering a draw changes whatever the same seed yields
 * after it.
 */
#include "soak/SoakPlan.h"

#include <algorithm>
#include <iterator>

#include "adapter/USBMidiAdapterBase.h"
#include "dmus/DMusStream.h"
#include "midi/MidiQueue.h"

namespace txq7sim {

namespace {

// An inclusive maximum: the draw uses this plus one as its bound, so a stream may also get no
// messages.
constexpr uint32_t kSoakMessagesPerStreamMax = 30;
constexpr uint32_t kSoakSysExDataBytesMax = 200;
constexpr uint32_t kSoakRenderStreamsPerPortMax = 3;
constexpr uint32_t kSoakStateChangesMax = 4;
constexpr uint32_t kSoakFloodSysExMax = 3;
constexpr uint32_t kSoakFloodSysExBytesMin = 8'000;
// Exclusive, unlike the other maxima: the longest flood carries 47,999 data bytes.
constexpr uint32_t kSoakFloodSysExBytesMax = 48'000;
// A little past the IRPs a start allocates: six transfer slots, the
// descriptor and configuration requests and the spare.
constexpr uint64_t kSoakIrpFailNthMax = 14;
// XORed into the seed so that the IRP draws do not repeat the sequence of a generator seeded with
// the plain seed. Another value would give existing seeds other IRP faults.
constexpr uint64_t kIrpFaultSeedSalt = 0x6972702d6661756c;

// A number from 0 to bound - 1. A zero bound gives 0 without drawing, so the generator does not
// advance.
uint64_t below(std::mt19937_64& random, uint64_t bound) { return bound == 0 ? 0 : random() % bound; }

// A SysEx of random length, sometimes with a real-time byte inside, as one
// send or spread over up to three.
void sysExChunks(std::mt19937_64& random, std::vector<std::vector<uint8_t>>& out) {
    std::vector<uint8_t> bytes{0xF0};
    const uint32_t length = uint32_t(below(random, kSoakSysExDataBytesMax + 1));
    for (uint32_t b = 0; b < length; ++b) {
        // Data bytes stay below 0x80; a higher one would be a status byte and end the SysEx early.
        bytes.push_back(uint8_t(below(random, 128)));
    }
    if (length > 0 && below(random, 8) == 0) {
        // The position runs from 1 to length, so the real-time byte lands after the F0 and before
        // the last data byte. With one data byte the result is F0 F8 dd, then the F7.
        bytes.insert(bytes.begin() + long(1 + below(random, length)), 0xF8);
    }
    bytes.push_back(0xF7);
    std::vector<size_t> cuts;
    // Two or three bytes always go as one send.
    const uint32_t pieces = bytes.size() > 3 ? uint32_t(1 + below(random, 3)) : 1;
    for (uint32_t n = 1; n < pieces; ++n) {
        // A cut lies between 1 and size - 1, so neither the first nor the last piece can be empty.
        cuts.push_back(1 + below(random, bytes.size() - 1));
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.push_back(bytes.size());
    size_t from = 0;
    for (size_t cut : cuts) {
        // Equal cuts would make an empty send, so the repeat is passed over: ten bytes with cuts
        // 4, 4 and 10 go out as two sends, of four and six bytes.
        if (cut > from) {
            out.emplace_back(bytes.begin() + long(from), bytes.begin() + long(cut));
            from = cut;
        }
    }
}

// One render stream's sends, in order: each a message, a data-only send
// continuing the running status of the channel message before it, or a
// piece of a SysEx.
std::vector<std::vector<uint8_t>> renderTraffic(std::mt19937_64& random) {
    std::vector<std::vector<uint8_t>> sends;
    const uint32_t count = uint32_t(below(random, kSoakMessagesPerStreamMax + 1));
    // Whether a data-only send would still have a channel status to continue.
    bool running = false;
    for (uint32_t n = 0; n < count; ++n) {
        const uint32_t kind = uint32_t(below(random, 10));
        // Of ten kinds, 0 to 4 are full note messages, 5 and 6 data-only sends, 7 and 8 SysEx, and
        // 9 a real-time byte. Without running status 5 and 6 become full messages too, so a stream
        // never starts with bare data.
        if (kind < 5 || (kind < 7 && !running)) {
            const uint8_t status = uint8_t((below(random, 2) == 0 ? 0x90 : 0x80) | below(random, 16));
            sends.push_back({status, uint8_t(below(random, 128)), uint8_t(below(random, 128))});
            running = true;
        } else if (kind < 7) {
            sends.push_back({uint8_t(below(random, 128)), uint8_t(below(random, 128))});
        } else if (kind < 9) {
            sysExChunks(random, sends);
            running = false; // a system message ends running status
        } else {
            // The running flag stays as it is: real-time bytes do not disturb running status.
            sends.push_back({uint8_t(below(random, 2) == 0 ? 0xF8 : 0xFE)});
        }
    }
    // Now and then a stream floods its cable with SysEx longer than the
    // output queue holds, each in one send, so the queue fills and refuses
    // and the owner's reserve comes into play.
    if (below(random, 8) == 0) {
        for (uint64_t n = 1 + below(random, kSoakFloodSysExMax); n > 0; --n) {
            std::vector<uint8_t> bytes{0xF0};
            for (uint64_t b = kSoakFloodSysExBytesMin + below(random, kSoakFloodSysExBytesMax - kSoakFloodSysExBytesMin);
                 b > 0; --b) {
                bytes.push_back(uint8_t(below(random, 128)));
            }
            bytes.push_back(0xF7);
            sends.insert(sends.begin() + long(below(random, sends.size() + 1)), std::move(bytes));
        }
    }
    return sends;
}

// Times strictly between the two ends, in ascending order, repeats possible: from 10 to 15 gives
// 11 to 14. An interval too narrow to hold one gives fromNs + 1.
std::vector<int64_t> sortedTimes(std::mt19937_64& random, size_t count, int64_t fromNs, int64_t toNs) {
    std::vector<int64_t> times;
    for (size_t n = 0; n < count; ++n) {
        times.push_back(fromNs + 1 + int64_t(below(random, uint64_t(std::max<int64_t>(toNs - fromNs - 1, 1)))));
    }
    std::sort(times.begin(), times.end());
    return times;
}

// One stream's life and, for a render stream, its traffic inside it.
void planLife(std::mt19937_64& random, uint32_t index, const SoakStreamPlan& stream, int64_t spanNs,
              std::vector<SoakAction>& out) {
    // Other streams open in the first half of the span, which leaves room for a life.
    const int64_t openNs = stream.wholeRun ? 0 : int64_t(below(random, uint64_t(spanNs / 2)));
    // A close equal to spanNs means open to the end. Otherwise it falls at least 1 ns after the
    // open: with a span of 100 and an open at 40, from 41 to 100.
    const int64_t closeNs = stream.wholeRun || below(random, 3) == 0 ? spanNs : openNs + 1 + int64_t(below(random, uint64_t(spanNs - openNs)));
    out.push_back({openNs, index, SoakActionKind::Open, KSSTATE_STOP, {}});
    // Mostly running at once; sometimes sends arrive first, in KSSTATE_STOP.
    const int64_t runNs = stream.wholeRun || below(random, 4) != 0 ? openNs : sortedTimes(random, 1, openNs, closeNs)[0];
    // This may carry the same time as the Open; being pushed after it keeps it behind through the
    // stable sort.
    out.push_back({runNs, index, SoakActionKind::SetState, KSSTATE_RUN, {}});
    if (!stream.wholeRun) {
        // PAUSE stands twice so that it is drawn half the time.
        static constexpr KSSTATE kLeaveRun[] = {KSSTATE_PAUSE, KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP};
        const std::vector<int64_t> changes = sortedTimes(random, below(random, kSoakStateChangesMax + 1), runNs, closeNs);
        for (size_t n = 0; n < changes.size(); ++n) {
            // Even changes leave RUN and odd ones return to it, so after an odd number of changes,
            // say three, the stream stays out of RUN until its close.
            const KSSTATE state = n % 2 == 0 ? kLeaveRun[below(random, std::size(kLeaveRun))] : KSSTATE_RUN;
            out.push_back({changes[n], index, SoakActionKind::SetState, state, {}});
        }
    }
    if (!stream.capture) {
        std::vector<std::vector<uint8_t>> sends = renderTraffic(random);
        // The n-th send takes the n-th sorted time, which keeps SysEx pieces and running status in
        // order. Times count from the open, not from RUN, so sends can also meet a stream that is
        // stopped or paused.
        const std::vector<int64_t> times = sortedTimes(random, sends.size(), openNs, closeNs);
        for (size_t n = 0; n < sends.size(); ++n) {
            out.push_back({times[n], index, SoakActionKind::Send, KSSTATE_RUN, std::move(sends[n])});
        }
    }
    if (closeNs < spanNs) {
        out.push_back({closeNs, index, SoakActionKind::Close, KSSTATE_STOP, {}});
    }
}

sim::UsbFaultRule busRule(std::mt19937_64& random) {
    using sim::UsbFaultAction;
    using sim::UsbRequestKind;
    struct Choice {
        UsbRequestKind kind;
        UsbFaultAction action;
    };
    // Each row is equally likely. A new row changes the modulus, and with it the faults that
    // existing seeds draw.
    static constexpr Choice kChoices[] = {
        {UsbRequestKind::BulkOut, UsbFaultAction::Fail},          {UsbRequestKind::BulkIn, UsbFaultAction::Fail},
        {UsbRequestKind::BulkOut, UsbFaultAction::NeverComplete}, {UsbRequestKind::BulkIn, UsbFaultAction::Delay},
        {UsbRequestKind::BulkOut, UsbFaultAction::Delay},         {UsbRequestKind::BulkOut, UsbFaultAction::CompleteInline},
        {UsbRequestKind::BulkIn, UsbFaultAction::Truncate},       {UsbRequestKind::BulkIn, UsbFaultAction::OddLength},
        {UsbRequestKind::BulkIn, UsbFaultAction::HighCables},     {UsbRequestKind::BulkOut, UsbFaultAction::Unplug},
        {UsbRequestKind::BulkIn, UsbFaultAction::IgnoreCancel},   {UsbRequestKind::BulkOut, UsbFaultAction::IgnoreCancel},
        {UsbRequestKind::BulkIn, UsbFaultAction::LateCancel},     {UsbRequestKind::BulkOut, UsbFaultAction::LateCancel},
        {UsbRequestKind::BulkIn, UsbFaultAction::NeverComplete},
        {UsbRequestKind::BulkIn, UsbFaultAction::Stall},          {UsbRequestKind::BulkOut, UsbFaultAction::Stall},
    };
    const Choice& choice = kChoices[below(random, std::size(kChoices))];
    sim::UsbFaultRule rule;
    rule.kind = choice.kind;
    rule.action = choice.action;
    rule.skip = uint32_t(below(random, 20));
    rule.count = choice.action == UsbFaultAction::Unplug ? 1 : uint32_t(1 + below(random, 5));
    rule.probability = 0.5;
    rule.pend = below(random, 2) == 0;
    // Delays of up to 100 ms; a late cancel of up to 3 s, past the waits of
    // the driver's stop.
    rule.delay100ns = 10'000 * (1 + below(random, choice.action == UsbFaultAction::LateCancel ? 3000 : 100));
    rule.bytes = uint32_t(below(random, 16));
    return rule;
}

// A descriptor request that fails or comes back short while the driver
// learns the device, or a configuration that cannot be selected.
sim::UsbFaultRule plugRule(std::mt19937_64& random) {
    using sim::UsbFaultAction;
    using sim::UsbRequestKind;
    sim::UsbFaultRule rule;
    switch (below(random, 4)) {
    case 0: rule.kind = UsbRequestKind::DeviceDescriptor; rule.action = UsbFaultAction::Fail; break;
    case 1: rule.kind = UsbRequestKind::ConfigDescriptor; rule.action = UsbFaultAction::Fail; break;
    case 2:
        rule.kind = UsbRequestKind::ConfigDescriptor;
        rule.action = UsbFaultAction::Truncate;
        rule.bytes = uint32_t(below(random, 60));
        break;
    default: rule.kind = UsbRequestKind::SelectConfiguration; rule.action = UsbFaultAction::Fail; break;
    }
    rule.skip = uint32_t(below(random, 2));
    rule.count = 1;
    return rule;
}

} // namespace

// Taken with sizeof, so the fault follows these classes when their size changes.
std::vector<size_t> soakPoolFaultSizes() {
    return {sizeof(MidiQueue), sizeof(DMusStream), sizeof(USBMidiAdapterBase)};
}

std::vector<size_t> soakIrpFaultSizes() {
    // Every simulated device object below the driver has one stack location.
    return {IoSizeOfIrp(1), IoSizeOfIrp(2)};
}

void planIrpFaults(uint64_t seed, SoakPlan& plan) {
    std::mt19937_64 random(seed ^ kIrpFaultSeedSalt);
    // One run in eight gets an IRP fault, and then by number or by size, never both.
    if (below(random, 8) != 0) {
        return;
    }
    if (below(random, 2) == 0) {
        // Starts at 1 because 0 stands for no fault.
        plan.pool.irpFailNth = 1 + below(random, kSoakIrpFailNthMax);
    } else {
        const std::vector<size_t> sizes = soakIrpFaultSizes();
        plan.pool.irpFailSize = sizes[below(random, sizes.size())];
    }
}

// Expects plan.streams to be empty: the second loop plans a life for every stream in it, including
// any that were there before.
void planStreams(std::mt19937_64& random, const std::vector<std::pair<bool, bool>>& ports, int64_t spanNs,
                 SoakPlan& plan) {
    for (uint32_t n = 0; n < ports.size(); ++n) {
        const auto [render, capture] = ports[n];
        if (capture) {
            // Three in four capture ports get a whole-run stream, at most one each; a
            // shorter-lived one may join it or stand alone.
            if (below(random, 4) != 0) {
                plan.streams.push_back({n + 1, true, true});
            }
            for (uint64_t k = below(random, 2); k > 0; --k) {
                plan.streams.push_back({n + 1, true, false});
            }
        }
        if (render) {
            for (uint64_t k = 1 + below(random, kSoakRenderStreamsPerPortMax); k > 0; --k) {
                plan.streams.push_back({n + 1, false, false});
            }
        }
    }
    // Lives are drawn only once the list is complete; the index written into each action is the
    // stream's place in it.
    for (uint32_t index = 0; index < plan.streams.size(); ++index) {
        planLife(random, index, plan.streams[index], spanNs, plan.actions);
    }
    // Each stream's actions are in order; times order the rest.
    std::stable_sort(plan.actions.begin(), plan.actions.end(),
                     [](const SoakAction& a, const SoakAction& b) { return a.timeNs < b.timeNs; });
}

// Past the first draw each kind of fault is decided on its own, so several can meet in one run, or
// none.
void planFaults(std::mt19937_64& random, uint32_t ports, SoakPlan& plan) {
    if (below(random, 2) == 0) {
        return;
    }
    if (below(random, 2) == 0) {
        for (uint64_t n = 1 + below(random, 3); n > 0; --n) {
            plan.streamFaults.push_back(busRule(random));
        }
    }
    if (below(random, 4) == 0) {
        plan.plugFaults.push_back(plugRule(random));
    }
    if (below(random, 4) == 0) {
        if (below(random, 2) == 0) {
            plan.pool.failNth = 1 + below(random, 80);
        } else {
            const std::vector<size_t> sizes = soakPoolFaultSizes();
            plan.pool.failSize = sizes[below(random, sizes.size())];
        }
    }
    // With no ports the test stops before drawing. An event count of 0 lets the allocator run dry
    // at once.
    if (ports > 0 && below(random, 4) == 0) {
        plan.allocatorPort = uint32_t(1 + below(random, ports));
        plan.allocatorEvents = uint32_t(below(random, 60));
    }
}

} // namespace txq7sim
