// The dump scanner: lines as people post them (indented, quoted in a mail,
// with lsusb's own remarks between the fields), cut into devices and blocks.
#include <charconv>
#include <cstdio>

#include "ToolLimits.h"
#include "formats/lsusb/LsusbBlocks.h"

namespace txq7sim::lsusb {

namespace {

// The result is a view into the caller's text, so it lives no longer than that text. Blank input
// gives an empty view.
std::string_view trim(std::string_view text) {
    size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Spelled out as ASCII ranges, so the result does not depend on the locale or on whether char is
// signed.
bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// "name value", "name(i) value" or "name[ i] value"; false for other lines
// (the meanings lsusb prints under some fields).
bool parseFieldLine(std::string_view line, uint32_t lineNumber, uint32_t indent, DumpField& field) {
    // The name is the leading run of name characters. A line that is nothing but a name has no
    // value and is refused.
    size_t end = 0;
    while (end < line.size() && isNameChar(line[end])) {
        ++end;
    }
    if (end == 0 || end == line.size()) {
        return false;
    }
    // Index -1 marks a field printed without one. The output is written before the line is known
    // to be good, so it means something only when the function returns true.
    field = {line.substr(0, end), -1, {}, lineNumber, indent};
    std::string_view rest = line.substr(end);
    if (rest[0] == '(' || rest[0] == '[') {
        size_t close = rest.find(rest[0] == '(' ? ')' : ']');
        if (close == std::string_view::npos) {
            return false;
        }
        // The index may be padded, as in "baSourceID( 0)", and from_chars does not skip blanks,
        // hence the trim. The whole text between the brackets must be a number.
        std::string_view number = trim(rest.substr(1, close - 1));
        auto [ptr, code] = std::from_chars(number.data(), number.data() + number.size(), field.index);
        if (code != std::errc() || ptr != number.data() + number.size() || number.empty()) {
            return false;
        }
        rest = rest.substr(close + 1);
    }
    // A blank must follow the name or the closing bracket, which turns away text such as "name:
    // value".
    if (rest.empty() || (rest[0] != ' ' && rest[0] != '\t')) {
        return false;
    }
    field.value = trim(rest);
    return !field.value.empty();
}

// Appends to what the vector already holds, and bytes read before a bad token stay in it. "09 24
// 01" adds three bytes; "1FF" and "0x09" fail, and blank text succeeds without adding any.
bool parseHexBytes(std::string_view hex, std::vector<uint8_t>& bytes) {
    while (!(hex = trim(hex)).empty()) {
        uint32_t value;
        size_t end = hex.find_first_of(" \t");
        std::string_view token = hex.substr(0, end);
        auto [ptr, code] = std::from_chars(token.data(), token.data() + token.size(), value, 16);
        if (code != std::errc() || ptr != token.data() + token.size() || value > 0xFF) {
            return false;
        }
        bytes.push_back(uint8_t(value));
        hex = end == std::string_view::npos ? std::string_view() : hex.substr(end);
    }
    return true;
}

// Matches the summary line above a device, such as "Bus 001 Device 004: ID 1234:5678 Name".
bool isBusLine(std::string_view line) {
    return line.starts_with("Bus ") && line.find(" Device ") != std::string_view::npos &&
           line.find(": ID ") != std::string_view::npos;
}

// The line without mail quoting: "> ", "> > " or ">" before the text, with
// whatever indentation stood before the marks.
std::string unquote(std::string_view raw) {
    if (!raw.empty() && raw.back() == '\r') {
        raw.remove_suffix(1);
    }
    size_t pos = raw.find_first_not_of(" \t");
    if (pos == std::string_view::npos || raw[pos] != '>') {
        return std::string(raw);
    }
    while (pos < raw.size() && raw[pos] == '>') {
        ++pos;
        if (pos < raw.size() && raw[pos] == ' ') {
            ++pos;
        }
        size_t next = raw.find_first_not_of(" \t", pos);
        // Once no further mark follows, pos is left just behind the last mark and its one space,
        // so the dump's own indentation survives: ">   bLength" becomes "  bLength". The scanner
        // needs that indentation to see where a device ends.
        if (next == std::string_view::npos || raw[next] != '>') {
            break;
        }
        pos = next;
    }
    return std::string(raw.substr(pos));
}

uint32_t indentOf(std::string_view line) {
    uint32_t column = 0;
    for (char c : line) {
        if (c == ' ') {
            ++column;
        } else if (c == '\t') {
            // A tab moves to the next multiple of 8: from column 3 to 8, from column 8 to 16.
            column = (column / 8 + 1) * 8;
        } else {
            break;
        }
    }
    return column;
}

// "0x0582" or "0582" as lsusb prints IDs.
bool parseHexId(std::string_view text, uint32_t& value) {
    if (text.starts_with("0x")) {
        text.remove_prefix(2);
    }
    auto [ptr, code] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return code == std::errc() && ptr == text.data() + text.size() && !text.empty() && value <= 0xFFFF;
}

// A state machine fed one line at a time, in order, followed by one call of finish(). Blocks and
// fields keep views into the lines, so the lines must stay in place as long as the devices are
// used.
class DeviceScanner {
public:
    explicit DeviceScanner(std::vector<DumpDevice>& devices) : mDevices(devices) {}

    bool line(std::string_view raw, uint32_t number, std::string& error) {
        std::string_view text = trim(raw);
        if (text.empty()) {
            return true;
        }
        uint32_t indent = indentOf(raw);
        // The bus line comes before its device, so it is held until the next "Device Descriptor:"
        // and closes the device before it.
        if (isBusLine(text)) {
            mPendingName = std::string(text);
            mPendingLine = number;
            mInside = false;
            return true;
        }
        if (text == "Device Descriptor:") {
            startDevice(number, indent);
            return true;
        }
        if (!mInside) {
            return true;
        }
        // The limit is the indent of this device's own heading, not column 0, so a dump that was
        // indented as a whole is cut the same way.
        if (indent <= mTopIndent) {
            mInside = false; // qualifier, status, binary object store: not the device's descriptors
            return true;
        }
        return sectionLine(text, number, indent, error);
    }

    // Runs after the last line because the MIDI check needs all of a device's interface blocks.
    void finish() {
        for (DumpDevice& device : mDevices) {
            describe(device);
        }
    }

private:
    void startDevice(uint32_t number, uint32_t indent) {
        DumpDevice device;
        device.name = mPendingName;
        device.line = mPendingName.empty() ? number : mPendingLine;
        mDevices.push_back(std::move(device));
        // The first block is added at once, so sectionLine can rely on blocks.back() and describe
        // on blocks[0]. Clearing the pending name keeps a later device without a bus line from
        // inheriting it.
        mDevices.back().blocks.push_back({"Device Descriptor", number, {}, {}});
        mPendingName.clear();
        mInside = true;
        mTopIndent = indent;
        mSkipping = false;
    }

    // The order of the tests matters: "** UNRECOGNIZED:" also starts with "**", and a report
    // descriptor's heading may end in a colon like any block's.
    bool sectionLine(std::string_view text, uint32_t number, uint32_t indent, std::string& error) {
        std::vector<DumpBlock>& blocks = mDevices.back().blocks;
        // Lines deeper than the report heading belong to it. The first line that is not deeper
        // ends the skipping and is itself handled below.
        if (mSkipping && indent > mSkipIndent) {
            return true;
        }
        mSkipping = false;
        if (text.starts_with("** UNRECOGNIZED:")) {
            DumpBlock block{"UNRECOGNIZED", number, {}, {}, true, {}};
            // The first byte of a descriptor is its own length, which must equal the number of
            // bytes printed: "05 24 06 00 01" passes, while "05 24 06" fails.
            if (!parseHexBytes(text.substr(16), block.raw) || block.raw.size() < 2 ||
                block.raw[0] != block.raw.size()) {
                error = at(number) + "the bytes after '** UNRECOGNIZED:' are not one whole descriptor";
                return false;
            }
            blocks.push_back(std::move(block));
            return true;
        }
        if (text.starts_with("**") || text.starts_with("Warning:")) {
            return true; // lsusb's remarks about what it could not read
        }
        if (text.starts_with("junk at descriptor end:")) {
            if (!parseHexBytes(text.substr(23), blocks.back().junk)) {
                error = at(number) + "unreadable bytes after 'junk at descriptor end:'";
                return false;
            }
            return true;
        }
        if (text.starts_with("Report Descriptor")) {
            // A HID report descriptor is read from the device apart from the
            // configuration; its items are not part of the set.
            mSkipping = true;
            mSkipIndent = indent;
            return true;
        }
        // Any other line ending in a colon opens a block, known or not, so that the fields after
        // it do not land in the block before.
        if (text.back() == ':') {
            blocks.push_back({text.substr(0, text.size() - 1), number, {}, {}});
            return true;
        }
        DumpField field;
        if (parseFieldLine(text, number, indent, field)) {
            blocks.back().fields.push_back(field);
        }
        return true;
    }

    static void describe(DumpDevice& device) {
        const DumpBlock& head = device.blocks[0];
        uint64_t vendor = 0;
        uint64_t product = 0;
        for (const DumpField& field : head.fields) {
            std::string_view token = field.value.substr(0, field.value.find_first_of(" \t"));
            uint32_t value;
            if (field.name == "idVendor" && parseHexId(token, value)) {
                // Bit 16 marks an ID as found, so that an ID of 0 differs from a missing one.
                // 0x1234 is held as 0x11234 and masked back below.
                vendor = value | 0x10000;
            } else if (field.name == "idProduct" && parseHexId(token, value)) {
                product = value | 0x10000;
            }
        }
        size_t id = device.name.find(": ID ");
        uint32_t busVendor;
        uint32_t busProduct;
        // The bus line is the fallback when either ID is missing, and then supplies both. After ":
        // ID " (5 characters) come four digits, a colon and four digits, hence the offsets 5 and
        // 10 and the minimum of 14.
        if ((vendor == 0 || product == 0) && id != std::string::npos && device.name.size() >= id + 14 &&
            parseHexId(std::string_view(device.name).substr(id + 5, 4), busVendor) &&
            parseHexId(std::string_view(device.name).substr(id + 10, 4), busProduct)) {
            vendor = busVendor | 0x10000;
            product = busProduct | 0x10000;
        }
        device.hasIds = vendor != 0 && product != 0;
        device.vendor = uint32_t(vendor & 0xFFFF);
        device.product = uint32_t(product & 0xFFFF);
        for (const DumpBlock& block : device.blocks) {
            uint64_t cls;
            uint64_t subclass;
            // Class 1 with subclass 3 is audio, MIDI streaming. The numbers are compared only
            // after both fields were read, so neither is used unset.
            if (block.heading == "Interface Descriptor" && numberField(block, "bInterfaceClass", cls) &&
                numberField(block, "bInterfaceSubClass", subclass) && cls == 1 && subclass == 3) {
                device.isMidi = true;
            }
        }
        if (device.name.empty()) {
            char ids[32];
            std::snprintf(ids, sizeof ids, "ID %04x:%04x", device.vendor, device.product);
            device.name = device.hasIds ? std::string(ids) : "a device without IDs";
        }
    }

    std::vector<DumpDevice>& mDevices;
    std::string mPendingName;
    uint32_t mPendingLine = 0;
    bool mInside = false;
    uint32_t mTopIndent = 0;
    bool mSkipping = false;
    uint32_t mSkipIndent = 0;
};

} // namespace

std::string at(uint32_t line) { return "line " + std::to_string(line) + ": "; }

// The first field of that name without an index decides, even if its value cannot be read. Only
// the first token counts: "1 Audio" gives 1 and "0x0040  1x 64 bytes" gives 64.
bool numberField(const DumpBlock& block, std::string_view name, uint64_t& value) {
    for (const DumpField& field : block.fields) {
        if (field.name != name || field.index != -1) {
            continue;
        }
        std::string_view token = field.value.substr(0, field.value.find_first_of(" \t"));
        int base = 10;
        if (token.starts_with("0x") || token.starts_with("0X")) {
            token.remove_prefix(2);
            base = 16;
        }
        auto [ptr, code] = std::from_chars(token.data(), token.data() + token.size(), value, base);
        return code == std::errc() && ptr == token.data() + token.size() && !token.empty();
    }
    return false;
}

// All lines are stored before scanning starts, because the blocks keep views into them and the
// list must not grow afterwards. On failure devices may hold a partial result.
bool scanDevices(std::string_view text, DumpLines& lines, std::vector<DumpDevice>& devices, std::string& error) {
    lines.clear();
    devices.clear();
    while (!text.empty()) {
        size_t end = text.find('\n');
        // Tested before the line is added, so a dump of exactly the maximum length is still
        // accepted.
        if (lines.size() >= kLsusbLinesMax) {
            error = "more than " + std::to_string(kLsusbLinesMax) + " lines: not an lsusb -v dump";
            return false;
        }
        lines.push_back(unquote(text.substr(0, end)));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    DeviceScanner scanner(devices);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (!scanner.line(lines[i], uint32_t(i + 1), error)) {
            return false;
        }
    }
    if (devices.empty()) {
        error = "no 'Device Descriptor:' block: not an lsusb -v dump";
        return false;
    }
    scanner.finish();
    return true;
}

} // namespace txq7sim::lsusb
