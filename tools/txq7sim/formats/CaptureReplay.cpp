// Which device of a capture a replay takes, and which of its transfers.
#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "ToolLimits.h"
#include "formats/CaptureReader.h"
#include "sim/usb/InputText.h"

namespace txq7sim {

namespace {

// Values from the USB standard: the GET_DESCRIPTOR request, descriptor type codes, and the class
// and subclass that mark a MIDI streaming interface.
inline constexpr uint8_t kGetDescriptor = 6;
inline constexpr uint8_t kDescriptorDevice = 1;
inline constexpr uint8_t kDescriptorConfiguration = 2;
inline constexpr uint8_t kDescriptorInterface = 4;
inline constexpr uint8_t kDescriptorEndpoint = 5;
inline constexpr uint8_t kClassAudio = 1;
inline constexpr uint8_t kSubclassMidiStreaming = 3;
inline constexpr size_t kDeviceDescriptorBytes = 18;

// What the captured descriptors tell of one device.
struct DeviceFacts {
    // Facts build up over every descriptor read and bulk transfer of the device, so a repeated
    // read adds nothing twice and a partial one takes nothing away.
    std::set<uint8_t> bulkInEndpoints;  // with data in a completed transfer
    std::set<uint8_t> midiInEndpoints;  // of a MIDI streaming interface
    bool midiStreaming = false;
    std::optional<std::pair<uint16_t, uint16_t>> ids; // vendor, product
    std::vector<uint8_t> deviceDescriptor;            // read whole, or empty
    std::vector<uint8_t> configuration;               // the whole set, or empty
};

// The IN endpoints of the MIDI streaming interfaces of a configuration
// descriptor set, walked by each descriptor's own length.
void learnConfiguration(std::span<const uint8_t> bytes, DeviceFacts& facts) {
    bool inMidi = false;
    size_t at = 0;
    // The subtraction cannot wrap: a length is accepted only if it fits in what is left, so at
    // never passes the end.
    while (bytes.size() - at >= 2) {
        const uint8_t length = bytes[at];
        // A length of 0 would hold the walk in place forever, and one past the end marks a set cut
        // short. What was learned before that point stays.
        if (length < 2 || length > bytes.size() - at) {
            return;
        }
        const uint8_t type = bytes[at + 1];
        if (type == kDescriptorInterface && length >= 9) {
            // Endpoint descriptors follow the interface they belong to, so each interface
            // descriptor switches the state on or off for those after it. An audio control
            // interface (class 1, subclass 1) turns it off again.
            inMidi = bytes[at + 5] == kClassAudio && bytes[at + 6] == kSubclassMidiStreaming;
            facts.midiStreaming = facts.midiStreaming || inMidi;
        } else if (type == kDescriptorEndpoint && length >= 7 && inMidi && (bytes[at + 2] & 0x80) != 0) {
            // The transfer type in the endpoint's attributes is not looked at, so an interrupt IN
            // endpoint such as 0x82 enters the set like a bulk one.
            facts.midiInEndpoints.insert(bytes[at + 2]);
        }
        at += length;
    }
}

void learnDescriptor(const std::array<uint8_t, 8>& setup, std::span<const uint8_t> data, DeviceFacts& facts) {
    // 0x80 is a standard request to the device itself, answered by the device. Class requests and
    // reads addressed to an interface (0x81) use other values and teach nothing here.
    if (setup[0] != 0x80 || setup[1] != kGetDescriptor) {
        return;
    }
    // The descriptor type is the high byte of wValue, which is sent low byte first and so lies in
    // setup[3]. Twelve bytes reach to the end of the product number; a first read of 8 bytes gives
    // no ids. Bytes 82 05 at offset 8 make vendor 0x0582.
    if (setup[3] == kDescriptorDevice && data.size() >= 12) {
        facts.ids = std::make_pair(uint16_t(data[8] | data[9] << 8), uint16_t(data[10] | data[11] << 8));
        if (data.size() >= kDeviceDescriptorBytes) {
            facts.deviceDescriptor.assign(data.begin(), data.begin() + kDeviceDescriptorBytes);
        }
    } else if (setup[3] == kDescriptorConfiguration) {
        // A partial set is walked too, since its leading interfaces may already show MIDI
        // streaming.
        learnConfiguration(data, facts);
        // The first read of a configuration is often of its first 9 bytes
        // only; the set is whole when it holds the total length it states.
        if (data.size() >= 4 && size_t(data[2] | data[3] << 8) == data.size()) {
            facts.configuration.assign(data.begin(), data.end());
        }
    }
}

std::map<CaptureDevice, DeviceFacts> learnDevices(const CaptureContents& contents) {
    std::map<CaptureDevice, DeviceFacts> devices;
    // A descriptor's request is known from the submission and its bytes from the completion, so
    // the setup packet waits here until the two can be joined. The device is part of the key, so
    // equal request ids of two devices stay apart.
    std::map<std::pair<CaptureDevice, uint64_t>, std::array<uint8_t, 8>> setups; // by request, while pending
    for (const CaptureRecord& record : contents.records) {
        if (record.kind == TransferKind::Control) {
            const auto key = std::make_pair(record.device, record.requestId);
            if (!record.completion && record.setup) {
                setups[key] = *record.setup;
            } else if (record.completion) {
                // A completion whose submission came before the capture began has no setup packet
                // to explain its data and is passed over.
                if (auto pending = setups.find(key); pending != setups.end()) {
                    if (record.success) {
                        // Indexing creates the entry, so a device known only by its control
                        // transfers is in the map as well. That is why later steps filter by
                        // sendsBulkIn.
                        learnDescriptor(pending->second, record.data, devices[record.device]);
                    }
                    // Erased after a failure too, so that a later request with the same id is not
                    // read with an old setup packet.
                    setups.erase(pending);
                }
            }
        } else if (record.kind == TransferKind::Bulk && record.completion && record.success &&
                   (record.endpoint & 0x80) != 0 && !record.data.empty()) {
            devices[record.device].bulkInEndpoints.insert(record.endpoint);
        }
    }
    return devices;
}

std::string describe(const CaptureDevice& device, const DeviceFacts& facts) {
    std::string text = deviceName(device);
    if (facts.ids) {
        // The longest text, such as " (0582:0012", is 11 characters and the ending zero; the
        // bracket is closed when the text is appended.
        char ids[16];
        std::snprintf(ids, sizeof ids, " (%04x:%04x", facts.ids->first, facts.ids->second);
        text += ids + std::string(facts.midiStreaming ? ", MIDI)" : ")");
    } else if (facts.midiStreaming) {
        text += " (MIDI)";
    }
    return text;
}

// Devices come in map order, by bus and then address. The word "none" is also a signal: pickDevice
// compares with it to tell an empty capture from an unclear one.
std::string listed(const std::map<CaptureDevice, DeviceFacts>& devices, bool (*wanted)(const DeviceFacts&)) {
    std::string text;
    for (const auto& [device, facts] : devices) {
        if (wanted(facts)) {
            text += (text.empty() ? "" : ", ") + describe(device, facts);
        }
    }
    return text.empty() ? "none" : text;
}

bool sendsBulkIn(const DeviceFacts& facts) { return !facts.bulkInEndpoints.empty(); }

bool sendsMidi(const DeviceFacts& facts) { return sendsBulkIn(facts) && facts.midiStreaming; }

bool pickDevice(const std::map<CaptureDevice, DeviceFacts>& devices, std::optional<uint16_t> matchBus,
                std::optional<uint16_t> matchAddress, CaptureDevice& chosen, std::string& error) {
    std::vector<CaptureDevice> candidates;
    for (const auto& [device, facts] : devices) {
        // The bus narrows the match only together with an address.
        const bool matched = matchAddress ? device.address == *matchAddress && (!matchBus || device.bus == *matchBus)
                                          : true;
        if (matched && sendsBulkIn(facts)) {
            candidates.push_back(device);
        }
    }
    // MIDI decides only between several senders. A single sender is taken even without captured
    // descriptors, and a device named by address is never dropped for lacking them.
    if (!matchAddress && candidates.size() > 1) {
        std::erase_if(candidates, [&](const CaptureDevice& device) { return !sendsMidi(devices.at(device)); });
    }
    if (candidates.size() == 1) {
        chosen = candidates.front();
        return true;
    }
    const std::string found = listed(devices, sendsBulkIn);
    if (matchAddress) {
        const std::string wanted =
            (matchBus ? "bus " + std::to_string(*matchBus) + " " : std::string()) + "device " + std::to_string(*matchAddress);
        // Here the candidates are none or at least two. Two can share an address only when no bus
        // was given, because bus and address together are unique in the map.
        error = candidates.empty() ? "no completed bulk IN transfer with data of " + wanted +
                                         " in the capture; devices that sent some: " + found
                                   : wanted + " is on several buses: " + found + "; give BUS:ADDRESS";
        return false;
    }
    // The list can be empty although devices sent data: with two senders and no MIDI descriptors
    // for either, the step above removes both. The list of senders then shows which message fits.
    error = candidates.empty() && found == "none"
                ? "no completed bulk IN transfer with data in the capture"
                : "the capture has bulk IN data of several devices: " + found +
                      "; choose one with --match BUS:ADDRESS";
    return false;
}

// Empty transfers pass this test, although they do not count as sent data when the device is
// chosen.
bool isReplayed(const CaptureRecord& record, const CaptureDevice& device, const DeviceFacts& facts) {
    if (record.device != device || !record.completion || !record.success || (record.endpoint & 0x80) == 0) {
        return false;
    }
    // Without its descriptors every bulk IN endpoint of the device counts;
    // with them, the MIDI streaming ones, which may be interrupt endpoints.
    if (facts.midiInEndpoints.empty()) {
        return record.kind == TransferKind::Bulk && facts.bulkInEndpoints.count(record.endpoint) != 0;
    }
    return record.kind != TransferKind::Control && facts.midiInEndpoints.count(record.endpoint) != 0;
}

} // namespace

bool parseCaptureDevice(const std::string& text, std::optional<uint16_t>& bus, uint16_t& address) {
    auto decimal = [](std::string_view digits, uint16_t& value) {
        // Three digits give at most 999, so the conversion can neither throw nor overflow 16 bits.
        if (digits.empty() || digits.size() > 3 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return false;
        }
        value = uint16_t(std::stoul(std::string(digits)));
        return true;
    };
    const size_t colon = text.find(':');
    uint16_t busNumber = 0;
    uint16_t device = 0;
    // "1:5" is bus 1, address 5. ":5" fails on its empty bus and "1:2:3" on the colon left in its
    // second part.
    const bool ok = colon == std::string::npos ? decimal(text, device)
                                               : decimal(std::string_view(text).substr(0, colon), busNumber) &&
                                                     decimal(std::string_view(text).substr(colon + 1), device);
    // USB addresses are 1-127; 0 is a device not yet addressed.
    if (!ok || device < 1 || device > 127) {
        return false;
    }
    // The outputs are written only after every check, so a failed parse leaves the caller's values
    // as they were.
    address = device;
    bus = colon == std::string::npos ? std::nullopt : std::optional<uint16_t>(busNumber);
    return true;
}

bool chooseReplay(const CaptureContents& contents, std::optional<uint16_t> matchBus, std::optional<uint16_t> matchAddress,
                  ReplayChoice& choice, std::string& error) {
    choice = {};
    const std::map<CaptureDevice, DeviceFacts> devices = learnDevices(contents);
    if (!pickDevice(devices, matchBus, matchAddress, choice.device, error)) {
        return false;
    }
    const DeviceFacts& facts = devices.at(choice.device);
    choice.midiStreaming = facts.midiStreaming;
    // Both parts are needed; a device descriptor alone leaves descriptors unset.
    if (!facts.deviceDescriptor.empty() && !facts.configuration.empty()) {
        choice.descriptors = DeviceDescriptors{facts.deviceDescriptor, facts.configuration};
    }
    // Pointers into contents.records, which stays unchanged during the call; the data is copied
    // only once the whole selection has passed its checks.
    std::vector<const CaptureRecord*> taken;
    std::set<uint8_t> endpoints;
    for (const CaptureRecord& record : contents.records) {
        if (!isReplayed(record, choice.device, facts)) {
            continue;
        }
        // Checked after the filter, so a cut record of another device or endpoint does no harm,
        // while one among the taken refuses the whole replay.
        if (record.cut) {
            error = "a bulk IN transfer of " + deviceName(choice.device) +
                    " holds fewer bytes in the capture than it moved (cut at the snapshot length)";
            return false;
        }
        // Tested before adding, so exactly kInjectPacketsMax transfers are still accepted.
        if (taken.size() == kInjectPacketsMax) {
            error = "more than " + std::to_string(kInjectPacketsMax) + " bulk IN transfers of " + deviceName(choice.device);
            return false;
        }
        taken.push_back(&record);
        endpoints.insert(record.endpoint);
    }
    // This can happen when the device's bulk data came from an endpoint outside its MIDI streaming
    // interfaces: it was enough to choose the device, but isReplayed takes none of it.
    if (taken.empty()) {
        error = "no completed bulk IN transfer of " + deviceName(choice.device) + " on its MIDI endpoints";
        return false;
    }
    // A file of several interfaces need not be in time order; a transfer's
    // place among those of the same time stays the file's.
    std::stable_sort(taken.begin(), taken.end(),
                     [](const CaptureRecord* pA, const CaptureRecord* pB) { return pA->timeNs < pB->timeNs; });
    // Only after the sort is the front the earliest and the back the latest. Stamps of 5000000 and
    // 7500000 ns become 0 and 2500000.
    const int64_t firstNs = taken.front()->timeNs;
    if (taken.back()->timeNs - firstNs > kSongNsMax) {
        error = "the bulk IN transfers of " + deviceName(choice.device) + " span more than 24 hours";
        return false;
    }
    for (const CaptureRecord* pRecord : taken) {
        choice.transfers.push_back({pRecord->timeNs - firstNs, pRecord->data});
    }
    // The set gives the endpoints in rising order without repeats, and only those that had a
    // transfer taken.
    choice.endpoints.assign(endpoints.begin(), endpoints.end());
    return true;
}

} // namespace txq7sim
