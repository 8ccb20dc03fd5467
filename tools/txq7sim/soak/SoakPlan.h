// What one soak run does, drawn from its seed before anything runs: the
// streams each port gets with their lives (open, RUN, PAUSE or STOP and back
// to RUN, close, at random times), the traffic of every render stream
// (notes under running status, SysEx of random length sometimes spread over
// several sends with real-time bytes inside, real-time bytes between
// messages), and the faults (on the bus while streaming, at plug time on the
// descriptor requests, in the kernel's pool, in a port's event allocator).
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "platform/PortCls.h"
#include "sim/usb/UsbFaultPlan.h"

namespace txq7sim {

enum class SoakActionKind : uint8_t { Open, SetState, Send, Close };

struct SoakAction {
    int64_t timeNs = 0;
    uint32_t stream = 0; // index into SoakPlan::streams
    SoakActionKind kind = SoakActionKind::Send;
    KSSTATE state = KSSTATE_RUN;  // SetState
    std::vector<uint8_t> bytes;   // Send

    bool operator==(const SoakAction&) const = default;
};

struct SoakStreamPlan {
    uint32_t port = 1; // 1-based
    bool capture = false;
    // A capture stream open and running from before any traffic to the end:
    // the one kind whose received bytes are compared with the wire.
    bool wholeRun = false;
    // The device whose port it is: 0, or 1 for a second device beside the
    // first (SoakPnp.h); ports are numbered across both.
    uint8_t device = 0;

    bool operator==(const SoakStreamPlan&) const = default;
};

struct SoakPoolFault {
    uint64_t failNth = 0;   // 0: none; else the n-th pool allocation from plug time fails
    size_t failSize = 0;    // 0: none; else every allocation of this size fails
    // The driver's IRPs, counted apart from its pool blocks: the n-th
    // IoAllocateIrp from plug time fails, or every one of this many bytes
    // (IoSizeOfIrp of a stack count). The system's own IRPs never fail.
    uint64_t irpFailNth = 0;
    size_t irpFailSize = 0;
};

struct SoakPlan {
    std::vector<SoakStreamPlan> streams;
    std::vector<SoakAction> actions;          // in time order
    std::vector<sim::UsbFaultRule> plugFaults;   // armed before the device arrives
    std::vector<sim::UsbFaultRule> streamFaults; // armed once it started
    SoakPoolFault pool;
    uint32_t allocatorPort = 0;   // 0: none; else that port's allocator runs dry
    uint32_t allocatorEvents = 0; // after this many more events
};

// The streams, their lives and their traffic on a device with these ports
// (each port's render and capture pins), spread over spanNs.
void planStreams(std::mt19937_64& random, const std::vector<std::pair<bool, bool>>& ports, int64_t spanNs,
                 SoakPlan& plan);

// Faults, each kind in some of the runs; none at all in about half.
void planFaults(std::mt19937_64& random, uint32_t ports, SoakPlan& plan);

// The sizes of the driver's pool blocks a size fault aims at.
std::vector<size_t> soakPoolFaultSizes();

// IRP faults in some of the runs, drawn from the seed apart from every
// other choice, so that a seed's other faults, streams and traffic stay as
// they were before these existed.
void planIrpFaults(uint64_t seed, SoakPlan& plan);

// The sizes of the IRPs the driver asks for: its requests' and spare IRP's
// (the device's stack count) and its transfer slots' (one more).
std::vector<size_t> soakIrpFaultSizes();

} // namespace txq7sim
