// Fault plans of the simulated USB bus: rules that make chosen requests of a
// virtual device misbehave. Everything is off by default; a test adds the
// rules it means, per request kind and, for bulk transfers, per endpoint.
// Rules that leave requests to chance draw from a generator seeded from the
// run's seed, so a run repeats exactly. Every rule that fires counts a hit on
// its named fault site, so a test (or txq7sim) can show which failure paths
// it really exercised.
#pragma once

#include "platform/Kernel.h"
#include "platform/Usb.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace sim {

enum class UsbRequestKind : uint8_t {
    DeviceDescriptor,     // GET_DESCRIPTOR_FROM_DEVICE, device descriptor
    ConfigDescriptor,     // GET_DESCRIPTOR_FROM_DEVICE, configuration descriptor set
    OtherDescriptor,      // GET_DESCRIPTOR_FROM_DEVICE, any other type
    SelectConfiguration,  // SELECT_CONFIGURATION
    BulkIn,               // BULK_OR_INTERRUPT_TRANSFER from the device
    BulkOut,              // BULK_OR_INTERRUPT_TRANSFER to the device
    ResetPipe,            // SYNC_RESET_PIPE_AND_CLEAR_STALL
    Other,                // any other URB function or IOCTL
};
const char* toString(UsbRequestKind kind);

enum class UsbFaultAction : uint8_t {
    // Complete with `status` / `usbdStatus`: at once without pending, or
    // after pending when `pend` is set.
    Fail,
    // Complete at once inside IofCallDriver, at the submitter's IRQL, with
    // the normal result (bulk IN: what the device holds right then).
    CompleteInline,
    // Pend and never complete until cancelled.
    NeverComplete,
    // Pend, never complete, and ignore the cancel: the request stays at the
    // bus until the test calls UsbDevice::releaseHeld (or unplugs).
    IgnoreCancel,
    // Pend, never complete on its own, and honour a cancel only `delay100ns`
    // after it arrives: a bus slow to give cancelled requests back, so the
    // completion lands while the submitter waits for it, perhaps after it
    // gave up one wait.
    LateCancel,
    // Complete `delay100ns` later than the device model would.
    Delay,
    // Move at most `bytes` bytes: a short bulk IN read (the rest stays on the
    // device for the next read) or a descriptor read that returns less.
    Truncate,
    // Bulk IN: drop the last 1 to 3 bytes of the read for good, so its
    // length is not a multiple of four.
    OddLength,
    // Bulk IN: move every packet of the read to cable number (cable | 8).
    HighCables,
    // The device is unplugged as this request arrives; it fails as every
    // later one does.
    Unplug,
    // Bulk: the endpoint answers with a STALL handshake. The request pends
    // and completes in its turn with STATUS_UNSUCCESSFUL and
    // USBD_STATUS_STALL_PID (the rule's statuses are not used),
    // moving nothing, and the endpoint stays halted: every later transfer
    // on it fails the same way until a reset-pipe request clears the halt.
    Stall,
};
const char* toString(UsbFaultAction action);

constexpr uint8_t kAnyEndpoint = 0xFF;

struct UsbFaultRule {
    UsbRequestKind kind = UsbRequestKind::BulkIn;
    UsbFaultAction action = UsbFaultAction::Fail;
    // Bulk only: the endpoint address the rule applies to.
    uint8_t endpoint = kAnyEndpoint;
    // Which requests of that kind (and endpoint) it hits: the first `skip`
    // pass untouched, then up to `count` are hit (0: no limit), each with
    // the given probability.
    uint32_t skip = 0;
    uint32_t count = 0;
    double probability = 1.0;
    // Fail: the statuses, and whether the request pends first.
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    USBD_STATUS usbdStatus = USBD_STATUS_DEV_NOT_RESPONDING;
    bool pend = false;
    // Delay: the extra time; LateCancel: the time a cancel takes.
    uint64_t delay100ns = 0;
    // Truncate: the most bytes moved.
    uint32_t bytes = 0;
};

// What the rules make of one request; at most one rule of each action.
struct UsbFaultEffects {
    std::optional<UsbFaultRule> fail;
    bool completeInline = false;
    bool neverComplete = false;
    bool ignoreCancel = false;
    std::optional<uint64_t> lateCancel100ns; // LateCancel hit: the cancel's delay
    uint64_t delay100ns = 0;
    std::optional<uint32_t> truncateBytes;
    uint32_t oddDropBytes = 0; // 1 to 3 when OddLength hit
    bool highCables = false;
    bool unplug = false;
    bool stall = false;
};

class UsbFaultPlan {
public:
    explicit UsbFaultPlan(uint64_t seed) : mRandom(seed) {}

    void add(const UsbFaultRule& rule);
    void clear();

    // Applies the rules to the next request of this kind and endpoint
    // (0 for control requests) and counts the hits.
    UsbFaultEffects next(UsbRequestKind kind, uint8_t endpoint);

    // Hits per fault site, "<kind>.<action>" (e.g. "BulkIn.Truncate").
    std::map<std::string, uint64_t> hits() const;
    uint64_t hits(UsbRequestKind kind, UsbFaultAction action) const;

private:
    struct Entry {
        UsbFaultRule rule;
        uint32_t seen = 0;
        uint32_t hit = 0;
    };
    mutable std::mutex mMutex;
    std::vector<Entry> mEntries;
    std::map<std::string, uint64_t> mHits;
    std::mt19937_64 mRandom;
};

} // namespace sim
