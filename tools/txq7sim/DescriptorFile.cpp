/*
 * Converts a device's descriptor bytes to and from a two-line hex text, and loads them from a file
 * holding either that text or an lsusb dump. loadDeviceFile picks the parser by the file's
 * content, not its name, and puts the path in front of the parser's message. Both parsers clear
 * the output first and may leave it partly filled when they return false, so a caller uses it only
 * after success.
 */
#include "DescriptorFile.h"

#include "FileBytes.h"
#include "LsusbDump.h"

namespace txq7sim {

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// high holds a byte's first digit until the second arrives, and is -1 between bytes. "12 01" gives
// 1 << 4 | 2 = 0x12, then 0x01. Blanks between whole bytes are optional, so "1201" reads the same,
// but "1 2" is refused. Empty text succeeds with no bytes.
bool parseHexBytes(std::string_view text, std::vector<uint8_t>& bytes, std::string& error) {
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r') {
            if (high >= 0) {
                error = "odd number of hex digits in a byte";
                return false;
            }
            continue;
        }
        int digit = hexDigit(c);
        if (digit < 0) {
            error = std::string("'") + c + "' is not a hex digit";
            return false;
        }
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(uint8_t(high << 4 | digit));
            high = -1;
        }
    }
    if (high >= 0) {
        error = "odd number of hex digits";
        return false;
    }
    return true;
}

std::string hexLine(const std::vector<uint8_t>& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string line;
    for (uint8_t byte : bytes) {
        if (!line.empty()) {
            line += ' ';
        }
        line += kDigits[byte >> 4];
        line += kDigits[byte & 15];
    }
    return line;
}

} // namespace

std::string formatDescriptorFile(const DeviceDescriptors& descriptors) {
    return "device: " + hexLine(descriptors.device) + "\nconfig: " + hexLine(descriptors.config) + "\n";
}

// Needs one device line and one config line, in either order. Blank lines and lines starting with
// # are skipped but still counted, so the line numbers in errors match the file.
bool parseDescriptorFile(std::string_view text, DeviceDescriptors& descriptors, std::string& error) {
    descriptors = {};
    bool seenDevice = false;
    bool seenConfig = false;
    uint32_t lineNumber = 0;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        ++lineNumber;
        size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string_view::npos || line[first] == '#') {
            continue;
        }
        line = line.substr(first);
        std::string where = "line " + std::to_string(lineNumber) + ": ";
        bool isDevice = line.starts_with("device:");
        bool isConfig = line.starts_with("config:");
        if (!isDevice && !isConfig) {
            error = where + "expected 'device: <hex>' or 'config: <hex>'";
            return false;
        }
        bool& seen = isDevice ? seenDevice : seenConfig;
        if (seen) {
            error = where + (isDevice ? "a second device line" : "a second config line");
            return false;
        }
        seen = true;
        std::string hexError;
        // Both labels are seven characters long, so one offset serves either line.
        if (!parseHexBytes(line.substr(7), isDevice ? descriptors.device : descriptors.config, hexError)) {
            error = where + hexError;
            return false;
        }
    }
    // A label with nothing after it counts as missing. The device is tested first, so it is the
    // one named when both are absent.
    if (!seenDevice || !seenConfig || descriptors.device.empty() || descriptors.config.empty()) {
        error = !seenDevice || descriptors.device.empty() ? "no device descriptor bytes"
                                                           : "no configuration descriptor bytes";
        return false;
    }
    return true;
}

bool loadDeviceFile(const std::string& path, DeviceDescriptors& descriptors, std::string& error) {
    std::vector<uint8_t> bytes;
    if (!readFileBytes(path, bytes, error)) {
        return false;
    }
    // The view borrows from bytes, which has to stay alive and unchanged until the parser returns.
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::string detail;
    bool ok = text.find("Device Descriptor:") != std::string_view::npos
                  ? rebuildFromLsusb(text, descriptors, detail)
                  : parseDescriptorFile(text, descriptors, detail);
    if (!ok) {
        error = path + ": " + detail;
    }
    return ok;
}

} // namespace txq7sim
