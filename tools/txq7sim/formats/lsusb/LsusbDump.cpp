#include "formats/lsusb/LsusbDump.h"

#include <charconv>
#include <vector>

#include "ToolLimits.h"
#include "formats/lsusb/LsusbBlocks.h"
#include "formats/lsusb/LsusbLayouts.h"

namespace txq7sim {

using lsusb::assembleBlock;
using lsusb::at;
using lsusb::DumpBlock;
using lsusb::DumpField;

namespace {

std::string_view trim(std::string_view text) {
    size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// "name value", "name(i) value" or "name[ i] value"; false for other lines
// (the meanings lsusb prints under some fields).
bool parseFieldLine(std::string_view line, uint32_t lineNumber, DumpField& field) {
    size_t end = 0;
    while (end < line.size() && isNameChar(line[end])) {
        ++end;
    }
    if (end == 0 || end == line.size()) {
        return false;
    }
    field = {line.substr(0, end), -1, {}, lineNumber};
    std::string_view rest = line.substr(end);
    if (rest[0] == '(' || rest[0] == '[') {
        size_t close = rest.find(rest[0] == '(' ? ')' : ']');
        if (close == std::string_view::npos) {
            return false;
        }
        std::string_view number = trim(rest.substr(1, close - 1));
        auto [ptr, code] = std::from_chars(number.data(), number.data() + number.size(), field.index);
        if (code != std::errc() || ptr != number.data() + number.size() || number.empty()) {
            return false;
        }
        rest = rest.substr(close + 1);
    }
    if (rest.empty() || (rest[0] != ' ' && rest[0] != '\t')) {
        return false;
    }
    field.value = trim(rest);
    return !field.value.empty();
}

bool parseJunk(std::string_view hex, std::vector<uint8_t>& junk) {
    while (!(hex = trim(hex)).empty()) {
        uint32_t value;
        size_t end = hex.find(' ');
        std::string_view token = hex.substr(0, end);
        auto [ptr, code] = std::from_chars(token.data(), token.data() + token.size(), value, 16);
        if (code != std::errc() || ptr != token.data() + token.size() || value > 0xFF) {
            return false;
        }
        junk.push_back(uint8_t(value));
        hex = end == std::string_view::npos ? std::string_view() : hex.substr(end);
    }
    return true;
}

bool isBusLine(std::string_view line) {
    return line.starts_with("Bus ") && line.find(" Device ") != std::string_view::npos &&
           line.find(": ID ") != std::string_view::npos;
}

// Adds one line of the device's section to blocks.
bool scanSectionLine(std::string_view line, uint32_t number, std::vector<DumpBlock>& blocks, std::string& error) {
    if (line.starts_with("**")) {
        error = at(number) + "lsusb could not decode this descriptor (" + std::string(line.substr(0, 40)) + ")";
        return false;
    }
    if (line.starts_with("Warning:")) {
        error = at(number) + "lsusb warns: " + std::string(trim(line.substr(8)));
        return false;
    }
    if (line.starts_with("junk at descriptor end:")) {
        if (!parseJunk(line.substr(23), blocks.back().junk)) {
            error = at(number) + "unreadable bytes after 'junk at descriptor end:'";
            return false;
        }
        return true;
    }
    if (line.back() == ':') {
        std::string_view heading = line.substr(0, line.size() - 1);
        if (!isKnownBlock(heading)) {
            error = at(number) + "'" + std::string(heading) +
                    "' is not a descriptor this tool rebuilds (only standard, audio and MIDI streaming ones)";
            return false;
        }
        blocks.push_back({heading, number, {}, {}});
        return true;
    }
    DumpField field;
    if (parseFieldLine(line, number, field)) {
        blocks.back().fields.push_back(field);
    }
    return true;
}

// Splits the dump into the blocks of its one device; what lsusb prints after
// the device's descriptors (qualifier, status, binary object store) is not
// part of them and is skipped.
bool scanDump(std::string_view text, std::vector<DumpBlock>& blocks, std::string& error) {
    enum class State { Before, Inside, After } state = State::Before;
    uint32_t number = 0;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view raw = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (++number > kLsusbLinesMax) {
            error = "more than " + std::to_string(kLsusbLinesMax) + " lines: not one device's dump";
            return false;
        }
        std::string_view line = trim(raw);
        if (line.empty()) {
            continue;
        }
        bool topLevel = raw[0] != ' ' && raw[0] != '\t';
        if (topLevel && (line == "Device Descriptor:" || (isBusLine(line) && state != State::Before))) {
            if (state != State::Before) {
                error = at(number) + "the dump holds more than one device; give one device's dump";
                return false;
            }
            state = State::Inside;
            blocks.push_back({line.substr(0, line.size() - 1), number, {}, {}});
            continue;
        }
        if (state == State::Inside && topLevel) {
            state = State::After;
        }
        if (state == State::Inside && !scanSectionLine(line, number, blocks, error)) {
            return false;
        }
    }
    if (blocks.empty()) {
        error = "no 'Device Descriptor:' block: not an lsusb -v dump";
        return false;
    }
    return true;
}

} // namespace

bool rebuildFromLsusb(std::string_view text, DeviceDescriptors& descriptors, std::string& error) {
    descriptors = {};
    std::vector<DumpBlock> blocks;
    if (!scanDump(text, blocks, error) || !assembleBlock(blocks[0], 2, descriptors.device, error)) {
        return false;
    }
    // SuperSpeed devices count MaxPower in 8 mA units, the others in 2 mA.
    uint32_t bcdUsb = uint32_t(descriptors.device[2]) | uint32_t(descriptors.device[3]) << 8;
    uint32_t powerUnitMa = bcdUsb >= 0x0300 ? 8 : 2;
    if (blocks.size() < 2 || blocks[1].heading != "Configuration Descriptor") {
        error = at(blocks.size() < 2 ? blocks[0].line : blocks[1].line) +
                "no configuration descriptor follows the device descriptor (is the dump cut short?)";
        return false;
    }
    for (size_t i = 1; i < blocks.size(); ++i) {
        if (i > 1 && blocks[i].heading == "Configuration Descriptor") {
            error = at(blocks[i].line) + "a second configuration; a device file holds one";
            return false;
        }
        if (!assembleBlock(blocks[i], powerUnitMa, descriptors.config, error)) {
            return false;
        }
        if (descriptors.config.size() > kConfigBytesMax) {
            error = at(blocks[i].line) + "the configuration set grows past 65535 bytes";
            return false;
        }
    }
    uint32_t totalLength = uint32_t(descriptors.config[2]) | uint32_t(descriptors.config[3]) << 8;
    if (totalLength != descriptors.config.size()) {
        error = at(blocks[1].line) + "wTotalLength says " + std::to_string(totalLength) +
                " bytes but the dump's descriptors make " + std::to_string(descriptors.config.size()) +
                " (is the dump cut short?)";
        return false;
    }
    return true;
}

} // namespace txq7sim
