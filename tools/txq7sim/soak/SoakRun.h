// One seeded soak run of the whole system, on a random device shape (now
// and then one of the quirk devices), mostly in loopback and sometimes with
// DIN ports that drain at the MIDI rate: the plan (SoakPlan.h)
// gives every port render and capture streams with random lives and random
// traffic, and about half the runs a fault plan. Then the checks:
//   - always: the verifier, the event accounting, and that no SysEx was
//     interleaved on the wire;
//   - per cable, its render streams against the wire (RenderMerge.h): each
//     stream's packets are exactly what an independent encoder makes of the
//     bytes its PutMessage accepted, cut where a stop handed events back.
//     Up to the first OUT transfer that failed; and when nothing could have
//     lost packets on the way out (no failed or cancelled OUT transfer, no
//     unplug, no pool failure) the wire must hold all of it;
//   - the loopback, on a loopback device with an IN pipe, faults or none
//     (SoakCapture.h): the IN reads take the bytes the OUT transfers looped
//     back in order, each once, skipping or altering only what a fault that
//     fired skips or alters; and each capture stream open and running for
//     the whole run received exactly what the decoder makes of its cable's
//     packets in the reads the driver was handed, up to those delivered
//     before it closed (a prefix cut at a read where a read held at the bus
//     holds back the rest; a subsequence where its port's allocator refused
//     a capture stream an event);
//   - per capture stream open from the start, unless a fault could reshape
//     what came in: it received exactly the packets of its cable that its
//     device's IN transfers brought before it closed, nothing twice.
// One run in three also has a Plug and Play fault (SoakPnp.h): a surprise
// removal under streaming pins, a stop and restart, or a second device
// removed while the first streams; the checks above then reach up to the
// removal, and the second device's wire is checked up to its own.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace txq7sim {

struct SoakOutcome {
    bool passed = true;
    std::string failure;     // the first check that failed, in one line
    std::string deviceShape; // "3 out x 2 in, 64-byte packets", for the summary
    uint64_t eventsSent = 0; // sends the render streams accepted
    uint32_t streams = 0;    // streams opened
    uint64_t refusals = 0;   // packets the render streams had refused for now
    uint64_t retries = 0;    // and their retry timer's firings
    std::map<std::string, uint64_t> faultHits; // per fault site, "BulkIn.Truncate"
    // How far the wire checks reached: the render streams against all of
    // the wire or only the start that no fault could have touched, and the
    // ports whose capture stream was compared with its cable.
    bool renderComplete = false;
    bool renderPrefix = false;
    bool renderGaveUp = false; // too many possibilities: no verdict
    // With a second device beside the first: "whole" or "up to its removal",
    // how far its own wire was checked; empty without one.
    std::string secondWire;
    uint32_t loopbackPorts = 0;
    // Capture streams open from the start whose bytes were compared with
    // the packets their device's IN transfers brought (nothing twice,
    // nothing left out), PnP events or not.
    uint32_t captureStreamsOnce = 0;
};

// With oddShapes, one run in four is on a device of an odd shape (see
// makeOddShape; the soak command's default); the runs of the other seeds
// stay as they are without it.
// With interleave the seed also draws the order the simulated threads and
// processors run in (sim::KernelOptions::interleave).
SoakOutcome soakOnce(uint64_t seed, bool oddShapes = false, bool interleave = false);

} // namespace txq7sim
