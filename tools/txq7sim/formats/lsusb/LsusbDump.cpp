/*
 * Turns the text of an lsusb -v dump back into the binary device descriptor and configuration set
 * of one USB device. The text is first scanned into devices and blocks, and one device is chosen
 * by its IDs or its MIDI streaming interface. Its first block becomes the device descriptor, whose
 * USB version fixes the unit for power values; the remaining blocks then pass in dump order
 * through an assembler that remembers which kind of interface it is in. That state decides whether
 * a block must be rebuilt exactly or may fall back to a guess or to zeros. The finished set must
 * match its own wTotalLength.
 */
#include "formats/lsusb/LsusbDump.h"

#include <charconv>
#include <cstdio>
#include <vector>

#include "ToolLimits.h"
#include "formats/lsusb/LsusbBlocks.h"
#include "formats/lsusb/LsusbLayouts.h"
#include "sim/usb/InputText.h"

namespace txq7sim {

using lsusb::at;
using lsusb::DumpBlock;
using lsusb::DumpDevice;

namespace {

// Also limits how many blocks SetAssembler::warning lists.
constexpr size_t kDevicesNamedMax = 8;
constexpr size_t kDeviceNameCharsMax = 100;

std::string idsText(uint32_t vendor, uint32_t product) {
    char text[16];
    // Pads each ID to four hex digits, so 0x12 and 0x3 print as "0012:0003".
    std::snprintf(text, sizeof text, "%04x:%04x", vendor, product);
    return text;
}

// Names the first eight devices and counts the rest: ten devices end in "; and 2 more".
std::string deviceList(const std::vector<const DumpDevice*>& devices) {
    std::string list;
    for (size_t i = 0; i < devices.size() && i < kDevicesNamedMax; ++i) {
        list += (i == 0 ? "" : "; ") + sim::shortenedInput(devices[i]->name, kDeviceNameCharsMax);
    }
    if (devices.size() > kDevicesNamedMax) {
        list += "; and " + std::to_string(devices.size() - kDevicesNamedMax) + " more";
    }
    return list;
}

// The device to rebuild: the one of the dump, the one that matches, or the
// one USB MIDI device of a whole machine's dump.
const DumpDevice* chooseDevice(const std::vector<DumpDevice>& devices, const std::optional<UsbIds>& match,
                               std::string& error) {
    // Every device, kept for the message when none qualifies, so that the user sees what the dump
    // does hold.
    std::vector<const DumpDevice*> all;
    std::vector<const DumpDevice*> chosen;
    for (const DumpDevice& device : devices) {
        all.push_back(&device);
        // With a match given, only the IDs decide and a device without IDs cannot qualify; without
        // one, only the MIDI flag does.
        bool matches = match ? device.hasIds && device.vendor == match->vendor && device.product == match->product
                             : device.isMidi;
        if (matches) {
            chosen.push_back(&device);
        }
    }
    // A lone device is taken even if it has no MIDI streaming interface. When a match is given,
    // the lone device still has to fit it.
    if (!match && devices.size() == 1) {
        return &devices[0];
    }
    // Exactly one candidate is needed. Two units with the same IDs are as much an error as none,
    // since nothing here can tell them apart.
    if (chosen.size() == 1) {
        return chosen[0];
    }
    std::string count = std::to_string(devices.size()) + (devices.size() == 1 ? " device" : " devices");
    if (match) {
        error = "the dump holds " + count + (chosen.empty() ? " and none is " : " and " +
                std::to_string(chosen.size()) + " are ") + idsText(match->vendor, match->product) +
                " (" + deviceList(chosen.empty() ? all : chosen) + ")";
    } else {
        error = "the dump holds " + count + " and " +
                (chosen.empty() ? std::string("none is a USB MIDI device (") + deviceList(all)
                                : std::to_string(chosen.size()) + " USB MIDI devices (" + deviceList(chosen)) +
                "); choose one with --match VID:PID";
    }
    return nullptr;
}

// Headings that must fit their layout exactly in whatever interface they appear.
bool isStandardBlock(std::string_view heading) {
    return heading == "Configuration Descriptor" || heading == "Interface Descriptor" ||
           heading == "Endpoint Descriptor" || heading == "Interface Association";
}

// Assembles the configuration set block by block. The standard blocks and
// those of a MIDI streaming interface are what the driver reads: they must
// come out exactly. Others may be rebuilt by their fields' names or, failing
// that, keep their place.
class SetAssembler {
public:
    SetAssembler(uint32_t powerUnitMa, std::vector<uint8_t>& out) : mPowerUnitMa(powerUnitMa), mOut(out) {}

    // Tries the exact layout first, then the widths implied by field names, then a zero-filled
    // placeholder. Blocks must arrive in dump order, because an interface descriptor sets how the
    // blocks after it are treated.
    bool add(const DumpBlock& block, std::string& error) {
        // Each interface descriptor sets the state anew, so a following interface of another class
        // ends the strict stretch. Class 1 with subclass 3 is audio, MIDI streaming; a missing
        // class or subclass counts as not MIDI.
        if (block.heading == "Interface Descriptor") {
            uint64_t cls = 0;
            uint64_t subclass = 0;
            mInMidiStreaming = lsusb::numberField(block, "bInterfaceClass", cls) &&
                               lsusb::numberField(block, "bInterfaceSubClass", subclass) && cls == 1 && subclass == 3;
        }
        // Raw bytes need no layout and are copied unchecked, even inside the MIDI streaming
        // interface.
        if (block.isRaw) {
            mOut.insert(mOut.end(), block.raw.begin(), block.raw.end());
            return true;
        }
        bool strict = isStandardBlock(block.heading) || mInMidiStreaming;
        std::string layoutError;
        bool known = isKnownBlock(block.heading);
        // assembleBlock can fail halfway through a descriptor; this size lets the set be cut back
        // to whole descriptors before another way is tried.
        const size_t start = mOut.size();
        if (known && lsusb::assembleBlock(block, mPowerUnitMa, mOut, layoutError)) {
            return true;
        }
        mOut.resize(start); // what a layout that did not fit wrote
        // Where the driver reads a block, a known heading must fit its layout
        // (type and subtype included); names alone are not enough there.
        if (!(strict && known) && lsusb::inferBlock(block, mOut)) {
            return true;
        }
        if (strict) {
            // layoutError stays empty when the heading was unknown and assembleBlock was never
            // called, so that case needs its own message.
            error = !layoutError.empty() ? layoutError
                                         : at(block.line) + sim::quotedInput(block.heading) +
                                               " inside the MIDI streaming interface cannot be rebuilt from the text";
            return false;
        }
        // Even an unreadable block must take up its bLength, or the set would come out shorter
        // than wTotalLength.
        if (!lsusb::placeholderBlock(block, mOut)) {
            error = at(block.line) + sim::quotedInput(block.heading) +
                    " gives no bLength and bDescriptorType, so its place in the set is unknown";
            return false;
        }
        // Stores a pointer, so the caller's blocks must stay in place until warning() has run.
        mKeptPlaces.push_back(&block);
        return true;
    }

    // One line for every block that kept only its place.
    std::string warning() const {
        // An empty string means that no block was reduced to a placeholder.
        if (mKeptPlaces.empty()) {
            return {};
        }
        std::string lines;
        for (size_t i = 0; i < mKeptPlaces.size() && i < kDevicesNamedMax; ++i) {
            lines += (i == 0 ? "" : ", ") + std::to_string(mKeptPlaces[i]->line) + " " +
                     sim::quotedInput(mKeptPlaces[i]->heading);
        }
        if (mKeptPlaces.size() > kDevicesNamedMax) {
            lines += " and " + std::to_string(mKeptPlaces.size() - kDevicesNamedMax) + " more";
        }
        const bool one = mKeptPlaces.size() == 1;
        return std::to_string(mKeptPlaces.size()) + (one ? " descriptor" : " descriptors") +
               " outside the MIDI function could not be rebuilt from the text and " +
               (one ? "keeps its" : "keep their") +
               " place with zeros after bLength, bDescriptorType and bDescriptorSubtype (line" + (one ? " " : "s ") +
               lines + ")";
    }

private:
    uint32_t mPowerUnitMa;
    std::vector<uint8_t>& mOut;
    // Holds from one interface descriptor to the next.
    bool mInMidiStreaming = false;
    std::vector<const DumpBlock*> mKeptPlaces;
};

} // namespace

// Reads "VID:PID" in hex, split at the first colon. On false, ids may already be partly changed,
// since the vendor is stored before the product is parsed.
bool parseUsbIds(std::string_view text, UsbIds& ids) {
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    auto hex = [](std::string_view part, uint16_t& value) {
        // Four digits are the most that fit 16 bits. Short forms such as "12:3" are accepted, but
        // a "0x" prefix is not, as from_chars stops at the x.
        if (part.empty() || part.size() > 4) {
            return false;
        }
        auto [ptr, code] = std::from_chars(part.data(), part.data() + part.size(), value, 16);
        return code == std::errc() && ptr == part.data() + part.size();
    };
    return hex(text.substr(0, colon), ids.vendor) && hex(text.substr(colon + 1), ids.product);
}

// Clears the results first, yet a later failure can leave descriptors partly filled, so they count
// only when true is returned.
bool rebuildFromLsusb(std::string_view text, LsusbRead& read, DeviceDescriptors& descriptors, std::string& error) {
    descriptors = {};
    read.warning.clear();
    lsusb::DumpLines lines;
    std::vector<DumpDevice> devices;
    if (!lsusb::scanDevices(text, lines, devices, error)) {
        return false;
    }
    const DumpDevice* pDevice = chooseDevice(devices, read.match, error);
    if (pDevice == nullptr) {
        return false;
    }
    const std::vector<DumpBlock>& blocks = pDevice->blocks;
    // The real power unit depends on bcdUSB, which is known only after this block is assembled, so
    // 2 is passed for now.
    if (!lsusb::assembleBlock(blocks[0], 2, descriptors.device, error)) {
        return false;
    }
    // SuperSpeed devices count MaxPower in 8 mA units, the others in 2 mA.
    uint32_t bcdUsb = uint32_t(descriptors.device[2]) | uint32_t(descriptors.device[3]) << 8;
    // Version 3.20 is stored as 20 03 and read back as 0x0320, giving 8 mA units; 2.10 gives
    // 0x0210 and 2 mA units. 896 mA is thus written as 112 in the first case and 448 in the
    // second.
    uint32_t powerUnitMa = bcdUsb >= 0x0300 ? 8 : 2;
    // The configuration descriptor must come directly second, because the total length is later
    // read from the start of the set.
    if (blocks.size() < 2 || blocks[1].heading != "Configuration Descriptor") {
        error = at(blocks.size() < 2 ? blocks[0].line : blocks[1].line) +
                "no configuration descriptor follows the device descriptor (is the dump cut short?)";
        return false;
    }
    SetAssembler set(powerUnitMa, descriptors.config);
    for (size_t i = 1; i < blocks.size(); ++i) {
        // A second configuration would be appended to the same set, whose wTotalLength covers just
        // the first.
        if (i > 1 && blocks[i].heading == "Configuration Descriptor") {
            error = at(blocks[i].line) + "a second configuration; a device file holds one";
            return false;
        }
        if (!set.add(blocks[i], error)) {
            return false;
        }
        // wTotalLength is a 16-bit field, so a larger set could not be described. Checking after
        // each block lets the message name the one that went over.
        if (descriptors.config.size() > kConfigBytesMax) {
            error = at(blocks[i].line) + "the configuration set grows past 65535 bytes";
            return false;
        }
    }
    // The set starts with the configuration descriptor, so its bytes 2 and 3 are wTotalLength, low
    // byte first: 65 00 in hex is 101.
    uint32_t totalLength = uint32_t(descriptors.config[2]) | uint32_t(descriptors.config[3]) << 8;
    if (totalLength != descriptors.config.size()) {
        error = at(blocks[1].line) + "wTotalLength says " + std::to_string(totalLength) +
                " bytes but the dump's descriptors make " + std::to_string(descriptors.config.size()) +
                " (is the dump cut short?)";
        return false;
    }
    // Set only on success; on failure the warning stays empty and error tells the reason.
    read.warning = set.warning();
    return true;
}

// For callers with no device to match: uses a default LsusbRead and drops its warning, so
// placeholders go unreported here.
bool rebuildFromLsusb(std::string_view text, DeviceDescriptors& descriptors, std::string& error) {
    LsusbRead read;
    return rebuildFromLsusb(text, read, descriptors, error);
}

} // namespace txq7sim
