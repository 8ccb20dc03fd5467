/*
 * Loads and writes the descriptor bytes of a USB device. Loading reads the whole file, picks the
 * lsusb or the two-line reader by the text itself, and then holds the result against the wanted
 * ids. The readers' messages carry no path; it is put in front at the end.
 */
#include "formats/DescriptorFile.h"

#include <cstdio>

#include "formats/FileBytes.h"
#include "formats/lsusb/LsusbDump.h"
#include "sim/usb/UsbDescriptorFile.h"
#include "sim/usb/InputText.h"

namespace txq7sim {

std::string formatDescriptorFile(const DeviceDescriptors& descriptors) {
    return sim::formatUsbDescriptorText({descriptors.device, descriptors.config});
}

bool parseDescriptorFile(std::string_view text, DeviceDescriptors& descriptors, std::string& error) {
    sim::UsbDescriptorSet set;
    if (!sim::parseUsbDescriptorText(text, set, &error)) {
        return false;
    }
    // Reading into a local set first leaves descriptors untouched when the text is refused.
    descriptors = {std::move(set.device), std::move(set.config)};
    return true;
}

bool loadDeviceFile(const std::string& path, DeviceDescriptors& descriptors, std::string& error,
                    const std::string& match, std::string* pWarning) {
    LsusbRead read;
    if (!match.empty()) {
        UsbIds ids;
        if (!parseUsbIds(match, ids)) {
            error = "--match " + sim::quotedInput(match) + " is not VID:PID in hex (for example 0582:0012)";
            return false;
        }
        read.match = ids;
    }
    std::vector<uint8_t> bytes;
    if (!readFileBytes(path, bytes, error)) {
        return false;
    }
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::string detail;
    bool ok = text.find("Device Descriptor:") != std::string_view::npos
                  ? rebuildFromLsusb(text, read, descriptors, detail)
                  : parseDescriptorFile(text, descriptors, detail);
    // The two-line reader is not given the match, so this comparison is what enforces it for that
    // form.
    if (ok && read.match && descriptors.device.size() >= 12 &&
        (descriptors.device[8] | descriptors.device[9] << 8) != read.match->vendor) {
        ok = false;
    }
    if (ok && read.match && descriptors.device.size() >= 12 &&
        (descriptors.device[10] | descriptors.device[11] << 8) != read.match->product) {
        ok = false;
    }
    // The id checks above clear ok without a text, so it is made here. Ids lie low byte first:
    // bytes 82 05 12 00 print as 0582:0012.
    if (!ok && detail.empty()) {
        char ids[64];
        std::snprintf(ids, sizeof ids, "the device is %02x%02x:%02x%02x, not %s", descriptors.device[9],
                      descriptors.device[8], descriptors.device[11], descriptors.device[10], match.c_str());
        detail = ids;
    }
    if (!ok) {
        error = path + ": " + detail;
    } else if (pWarning != nullptr) {
        *pWarning = read.warning.empty() ? std::string() : path + ": " + read.warning;
    }
    return ok;
}

} // namespace txq7sim
