/*
 * Decides which faults hit a request by running it past the rules in the order they were added and
 * merging whatever fires into one UsbFaultEffects. Rules carry their own counters and share one
 * random generator, so the outcome depends on the order in which requests arrive. One mutex guards
 * the rules, the hit totals and the generator.
 */
#include "sim/usb/UsbFaultPlan.h"

namespace sim {

// The name is the first half of a hit key, so two kinds sharing a name would share a count.
const char* toString(UsbRequestKind kind) {
    switch (kind) {
    case UsbRequestKind::DeviceDescriptor: return "DeviceDescriptor";
    case UsbRequestKind::ConfigDescriptor: return "ConfigDescriptor";
    case UsbRequestKind::OtherDescriptor: return "OtherDescriptor";
    case UsbRequestKind::SelectConfiguration: return "SelectConfiguration";
    case UsbRequestKind::BulkIn: return "BulkIn";
    case UsbRequestKind::BulkOut: return "BulkOut";
    case UsbRequestKind::ResetPipe: return "ResetPipe";
    case UsbRequestKind::Other: return "Other";
    }
    return "?";
}

const char* toString(UsbFaultAction action) {
    switch (action) {
    case UsbFaultAction::Fail: return "Fail";
    case UsbFaultAction::CompleteInline: return "CompleteInline";
    case UsbFaultAction::NeverComplete: return "NeverComplete";
    case UsbFaultAction::IgnoreCancel: return "IgnoreCancel";
    case UsbFaultAction::LateCancel: return "LateCancel";
    case UsbFaultAction::Delay: return "Delay";
    case UsbFaultAction::Truncate: return "Truncate";
    case UsbFaultAction::OddLength: return "OddLength";
    case UsbFaultAction::HighCables: return "HighCables";
    case UsbFaultAction::Unplug: return "Unplug";
    case UsbFaultAction::Stall: return "Stall";
    }
    return "?";
}

void UsbFaultPlan::add(const UsbFaultRule& rule) {
    std::lock_guard<std::mutex> lock(mMutex);
    mEntries.push_back(Entry{rule});
}

// Drops the rules together with their skip and count progress. The hit totals and the generator's
// state stay, so earlier hits still show.
void UsbFaultPlan::clear() {
    std::lock_guard<std::mutex> lock(mMutex);
    mEntries.clear();
}

UsbFaultEffects UsbFaultPlan::next(UsbRequestKind kind, uint8_t endpoint) {
    std::lock_guard<std::mutex> lock(mMutex);
    UsbFaultEffects effects;
    for (Entry& entry : mEntries) {
        const UsbFaultRule& rule = entry.rule;
        if (rule.kind != kind || (rule.endpoint != kAnyEndpoint && rule.endpoint != endpoint)) {
            continue;
        }
        // Counts every matching request, even one that is then let through. With skip 2 and count
        // 1, indexes 0 and 1 pass, index 2 is hit, and the rest pass because hit has reached 1.
        const uint32_t index = entry.seen++;
        if (index < rule.skip || (rule.count != 0 && entry.hit >= rule.count)) {
            continue;
        }
        // A certain rule takes no draw here, so it does not shift the sequence for the others. A
        // lost draw leaves hit alone and uses up none of count.
        if (rule.probability < 1.0 && std::uniform_real_distribution<double>(0.0, 1.0)(mRandom) >= rule.probability) {
            continue;
        }
        ++entry.hit;
        ++mHits[std::string(toString(kind)) + "." + toString(rule.action)];
        // Delays add up: rules of 100 and 50 give 150. For the other actions that carry a value,
        // the rule added last wins.
        switch (rule.action) {
        case UsbFaultAction::Fail: effects.fail = rule; break;
        case UsbFaultAction::CompleteInline: effects.completeInline = true; break;
        case UsbFaultAction::NeverComplete: effects.neverComplete = true; break;
        case UsbFaultAction::IgnoreCancel: effects.ignoreCancel = true; break;
        case UsbFaultAction::LateCancel: effects.lateCancel100ns = rule.delay100ns; break;
        case UsbFaultAction::Delay: effects.delay100ns += rule.delay100ns; break;
        case UsbFaultAction::Truncate: effects.truncateBytes = rule.bytes; break;
        case UsbFaultAction::OddLength: effects.oddDropBytes = 1 + uint32_t(mRandom() % 3); break;
        case UsbFaultAction::HighCables: effects.highCables = true; break;
        case UsbFaultAction::Unplug: effects.unplug = true; break;
        case UsbFaultAction::Stall: effects.stall = true; break;
        }
    }
    return effects;
}

std::map<std::string, uint64_t> UsbFaultPlan::hits() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mHits;
}

uint64_t UsbFaultPlan::hits(UsbRequestKind kind, UsbFaultAction action) const {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mHits.find(std::string(toString(kind)) + "." + toString(action));
    // A site that never fired has no key and reads as 0.
    return it == mHits.end() ? 0 : it->second;
}

} // namespace sim
