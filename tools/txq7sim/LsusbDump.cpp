/*
 * Rebuilds the raw descriptor bytes of one USB device from the text that lsusb -v prints. scanDump
 * cuts the text into blocks, a heading with its fields, and assembleBlock then finds each block's
 * layout and has a BlockAssembler write the fields in wire order. The device block is assembled
 * first because its USB version sets the power unit for the blocks after it. Lengths and types the
 * dump states are checked against the bytes made, so a truncated dump ends in an error instead of
 * a short result. Errors carry the dump's line number where one applies.
 */
#include "LsusbDump.h"

#include <charconv>
#include <vector>

#include "LsusbLayouts.h"
#include "ToolLimits.h"

namespace txq7sim {

namespace {

// The views point into the dump text passed to rebuildFromLsusb, so a field is valid only as long
// as that text is.
struct DumpField {
    std::string_view name;
    int index; // the number in "name( 0)" or "name[ 0]", -1 without one
    std::string_view value;
    uint32_t line;
};

struct DumpBlock {
    std::string_view heading;
    uint32_t line;
    std::vector<DumpField> fields;
    std::vector<uint8_t> junk; // bytes lsusb shows past the fields it knows
};

std::string at(uint32_t line) { return "line " + std::to_string(line) + ": "; }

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
    // A line that is a name and nothing else has no value, so it is no field. The test also
    // guarantees that rest[0] below exists.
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
        // lsusb pads the index, as in "( 0)", and from_chars does not skip blanks, so the number
        // is trimmed first. It must then be consumed whole: "(0x)" stops at the x and is refused.
        std::string_view number = trim(rest.substr(1, close - 1));
        auto [ptr, code] = std::from_chars(number.data(), number.data() + number.size(), field.index);
        if (code != std::errc() || ptr != number.data() + number.size() || number.empty()) {
            return false;
        }
        rest = rest.substr(close + 1);
    }
    // A blank must follow the name or the closing bracket. This drops explanatory text such as
    // "Self-Powered mode", where the name would end at the hyphen.
    if (rest.empty() || (rest[0] != ' ' && rest[0] != '\t')) {
        return false;
    }
    field.value = trim(rest);
    return !field.value.empty();
}

// Each word is one hex byte without a prefix: "0a ff" gives 0x0A and 0xFF, while "100" is above
// 0xFF and "0x1" stops at the x, so both fail. No words at all is a success that adds nothing.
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
    // The order of these tests matters: a "Warning:" or junk line with nothing after it also ends
    // in a colon and would otherwise be taken for a heading. The line must be trimmed and not
    // empty, and blocks must already hold the device block, since back() is used on both.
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
        // An unknown heading stops the whole rebuild, because leaving its block out would lose
        // bytes from the configuration.
        if (!isKnownBlock(heading)) {
            error = at(number) + "'" + std::string(heading) +
                    "' is not a descriptor this tool rebuilds (only standard, audio and MIDI streaming ones)";
            return false;
        }
        blocks.push_back({heading, number, {}, {}});
        return true;
    }
    DumpField field;
    // Lines that are no field are dropped without an error. An explanatory line can still look
    // like one: "Transfer Type Bulk" is stored under the name Transfer. Fields are looked up by
    // name later, so it is read only if a layout asks for that name.
    if (parseFieldLine(line, number, field)) {
        blocks.back().fields.push_back(field);
    }
    return true;
}

// Splits the dump into the blocks of its one device; what lsusb prints after
// the device's descriptors (qualifier, status, binary object store) is not
// part of them and is skipped.
bool scanDump(std::string_view text, std::vector<DumpBlock>& blocks, std::string& error) {
    // Before skips everything up to the device heading, Inside collects blocks, and After collects
    // nothing but keeps reading so that a second device is still noticed.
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
        // Indentation is judged on the raw line because trim removes it. raw[0] exists, since the
        // trimmed line was not empty.
        bool topLevel = raw[0] != ' ' && raw[0] != '\t';
        // A "Bus ... Device ...: ID ..." line normally stands above the device heading, so it is
        // ignored in Before. Once a device has been seen it announces another one and is refused.
        if (topLevel && (line == "Device Descriptor:" || (isBusLine(line) && state != State::Before))) {
            if (state != State::Before) {
                error = at(number) + "the dump holds more than one device; give one device's dump";
                return false;
            }
            state = State::Inside;
            blocks.push_back({line.substr(0, line.size() - 1), number, {}, {}});
            continue;
        }
        // The first unindented line after the device heading ends the section for good; indented
        // lines below it are not added to any block.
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

// names lists spellings separated by bars: with "a|b", both a and b match, but "a|b" itself does
// not. Whole spellings are compared, never prefixes.
bool splitAlternatives(std::string_view names, std::string_view name) {
    while (true) {
        size_t bar = names.find('|');
        if (names.substr(0, bar) == name) {
            return true;
        }
        if (bar == std::string_view::npos) {
            return false;
        }
        names = names.substr(bar + 1);
    }
}

// An index of -1 finds only a field printed without a number. If a name and index occur twice in
// the block, the first one is used.
const DumpField* findField(const DumpBlock& block, const char* names, int index) {
    for (const DumpField& field : block.fields) {
        if (field.index == index && splitAlternatives(names, field.name)) {
            return &field;
        }
    }
    return nullptr;
}

bool parseUnsigned(std::string_view token, uint64_t& value, int base) {
    auto [ptr, code] = std::from_chars(token.data(), token.data() + token.size(), value, base);
    return code == std::errc() && ptr == token.data() + token.size() && !token.empty();
}

// The field's value on the wire, from the first word lsusb printed for it.
bool fieldValue(const DumpField& field, FieldParse parse, uint32_t powerUnitMa, uint64_t& value) {
    // lsusb may print a meaning after the number, so only the first word counts: "9 Hub" is read
    // as 9.
    std::string_view token = field.value.substr(0, field.value.find_first_of(" \t"));
    switch (parse) {
    case FieldParse::Number:
        if (token.starts_with("0x") || token.starts_with("0X")) {
            return parseUnsigned(token.substr(2), value, 16);
        }
        return parseUnsigned(token, value, 10);
    // The digits on both sides of the dot are read as hex, which keeps each decimal digit in its
    // own four bits: "2.00" becomes 0x0200 and "1.10" becomes 1 << 8 | 0x10 = 0x0110.
    case FieldParse::Bcd: {
        size_t dot = token.find('.');
        uint64_t major;
        uint64_t minor;
        if (dot == std::string_view::npos || !parseUnsigned(token.substr(0, dot), major, 16) ||
            !parseUnsigned(token.substr(dot + 1), minor, 16) || major > 0xFF || minor > 0xFF) {
            return false;
        }
        value = major << 8 | minor;
        return true;
    }
    // Turns milliamps back into the units of the wire: "100mA" is 50 in 2 mA units, and "896mA" is
    // 112 in 8 mA units. An amount that is no multiple of the unit, such as 101 mA, is refused
    // instead of rounded. powerUnitMa must not be zero.
    case FieldParse::Power: {
        uint64_t milliamps;
        if (token.ends_with("mA")) {
            token.remove_suffix(2);
        }
        if (!parseUnsigned(token, milliamps, 10) || milliamps % powerUnitMa != 0) {
            return false;
        }
        value = milliamps / powerUnitMa;
        return true;
    }
    }
    return false;
}


// Writes one descriptor's fields in wire order, little-endian.
class BlockAssembler {
public:
    // Keeps references to the block and the output, so both must outlive the assembler. One
    // assembler serves one descriptor, because the recorded names, values and length are not
    // reset.
    BlockAssembler(const DumpBlock& block, uint32_t powerUnitMa, std::vector<uint8_t>& out)
        : mBlock(block), mPowerUnitMa(powerUnitMa), mOut(out) {}

    // A layout must begin with bLength and then bDescriptorType, since their values are taken from
    // positions 0 and 1. The output may already hold earlier descriptors, so sizes are measured
    // from start.
    bool run(const DescriptorLayout& layout, std::string& error) {
        size_t start = mOut.size();
        std::span<const FieldSpec> fields = layout.fields;
        for (size_t i = 0; i < fields.size();) {
            if (fields[i].optional && mOut.size() - start >= mLength) {
                break; // a 7-byte endpoint: the audio-class fields are absent
            }
            size_t runEnd = i + 1;
            // Neighbouring fields with the same count field form one run and are written
            // interleaved: fields x and y with a count of 2 come out as x(0) y(0) x(1) y(1).
            if (fields[i].countField != nullptr) {
                while (runEnd < fields.size() && fields[runEnd].countField == fields[i].countField) {
                    ++runEnd;
                }
            }
            if (!emitRun(layout, fields.subspan(i, runEnd - i), error)) {
                return false;
            }
            if (i == 0) {
                mLength = mValues[0];
            }
            i = runEnd;
        }
        // Junk bytes are counted in bLength although lsusb has no names for them, so they are
        // appended before the length is compared.
        mOut.insert(mOut.end(), mBlock.junk.begin(), mBlock.junk.end());
        size_t made = mOut.size() - start;
        if (made != mLength) {
            error = at(mBlock.line) + "the " + layout.what + " says bLength " + std::to_string(mLength) +
                    " but its fields make " + std::to_string(made) + " bytes";
            return false;
        }
        if (mValues[1] != layout.descriptorType) {
            error = at(mBlock.line) + "the " + layout.what + " has bDescriptorType " + std::to_string(mValues[1]) +
                    ", not " + std::to_string(layout.descriptorType);
            return false;
        }
        return true;
    }

private:
    // One field, or a run of fields repeated once per index.
    bool emitRun(const DescriptorLayout& layout, std::span<const FieldSpec> run, std::string& error) {
        if (run[0].countField == nullptr) {
            return emit(layout, run[0], -1, error);
        }
        // The count comes from a field already written, so a layout must place it ahead of the run
        // it governs. A count of 0 writes nothing and succeeds.
        uint64_t count = 0;
        if (!valueOf(layout, run[0].countField, count, error)) {
            return false;
        }
        for (int index = 0; index < int(count); ++index) {
            for (const FieldSpec& spec : run) {
                if (!emit(layout, spec, index, error)) {
                    return false;
                }
            }
        }
        return true;
    }

    bool emit(const DescriptorLayout& layout, const FieldSpec& spec, int index, std::string& error) {
        // A fixed width of 0 means that an earlier field gives the width, as with control bitmaps
        // whose size the descriptor itself states.
        uint64_t width = spec.bytes;
        if (width == 0 && !valueOf(layout, spec.sizeField, width, error)) {
            return false;
        }
        std::string name = std::string(spec.name).substr(0, std::string_view(spec.name).find('|'));
        if (index >= 0) {
            name += "(" + std::to_string(index) + ")";
        }
        const DumpField* field = findField(mBlock, spec.name, index);
        if (field == nullptr) {
            error = at(mBlock.line) + "the " + layout.what + " has no " + name + " (is the dump cut short?)";
            return false;
        }
        uint64_t value;
        // Widths above 8 do not fit the 64-bit value. The width < 8 test guards the shift, as
        // shifting by all 64 bits is undefined. A value too large for its field is refused: 256 in
        // one byte leaves 256 >> 8 = 1.
        if (width > 8 || !fieldValue(*field, spec.parse, mPowerUnitMa, value) ||
            (width < 8 && value >> (8 * width) != 0)) {
            error = at(field->line) + name + " '" + std::string(field->value) + "' is not a " +
                    std::to_string(width) + "-byte value";
            return false;
        }
        // The low byte goes first, so 0x0200 in two bytes is written as 00 02.
        for (uint64_t i = 0; i < width; ++i) {
            mOut.push_back(uint8_t(value >> (8 * i)));
        }
        // The name is recorded exactly as the layout spells it, with any alternatives, so a count
        // or size field has to be referred to by that same full text. For a repeated field,
        // valueOf returns the value at index 0.
        mNames.push_back(spec.name);
        mValues.push_back(value);
        return true;
    }

    // The value of a field already written (a count or a size).
    bool valueOf(const DescriptorLayout& layout, const char* name, uint64_t& value, std::string& error) {
        for (size_t i = 0; i < mNames.size(); ++i) {
            if (mNames[i] == std::string_view(name)) {
                value = mValues[i];
                return true;
            }
        }
        error = at(mBlock.line) + "the " + layout.what + " has no " + name;
        return false;
    }

    const DumpBlock& mBlock;
    uint32_t mPowerUnitMa;
    std::vector<uint8_t>& mOut;
    uint64_t mLength = 0xFFFF; // until bLength is read
    std::vector<std::string_view> mNames;
    std::vector<uint64_t> mValues;
};

bool assembleBlock(const DumpBlock& block, uint32_t powerUnitMa, std::vector<uint8_t>& out, std::string& error) {
    int subtype = -1;
    // Blocks that share a heading can differ by subtype, so the subtype is read before the layout
    // is chosen. It stays -1 for headings that have none. The power unit passed here has no effect
    // on a plain number.
    if (blockHasSubtype(block.heading)) {
        const DumpField* field = findField(block, "bDescriptorSubtype", -1);
        uint64_t value;
        if (field == nullptr || !fieldValue(*field, FieldParse::Number, 2, value) || value > 0xFF) {
            error = at(block.line) + std::string(block.heading) + " without a bDescriptorSubtype";
            return false;
        }
        subtype = int(value);
    }
    const DescriptorLayout* layout = findLayout(block.heading, subtype);
    if (layout == nullptr) {
        error = at(block.line) + std::string(block.heading) + " with bDescriptorSubtype " +
                std::to_string(subtype) + " is not a descriptor this tool rebuilds";
        return false;
    }
    return BlockAssembler(block, powerUnitMa, out).run(*layout, error);
}

} // namespace

bool rebuildFromLsusb(std::string_view text, DeviceDescriptors& descriptors, std::string& error) {
    descriptors = {};
    std::vector<DumpBlock> blocks;
    // scanDump puts the device block first and fails when there is none, so blocks[0] exists here.
    if (!scanDump(text, blocks, error) || !assembleBlock(blocks[0], 2, descriptors.device, error)) {
        return false;
    }
    // SuperSpeed devices count MaxPower in 8 mA units, the others in 2 mA.
    uint32_t bcdUsb = uint32_t(descriptors.device[2]) | uint32_t(descriptors.device[3]) << 8;
    // For example, bytes 10 03 make 0x0310, which selects 8 mA, while 00 02 make 0x0200, which
    // selects 2 mA.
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
        // Blocks are appended in dump order, which is the order the interfaces, endpoints and
        // class descriptors have on the wire.
        if (!assembleBlock(blocks[i], powerUnitMa, descriptors.config, error)) {
            return false;
        }
        if (descriptors.config.size() > kConfigBytesMax) {
            error = at(blocks[i].line) + "the configuration set grows past 65535 bytes";
            return false;
        }
    }
    // Bytes 2 and 3 of the configuration descriptor give the size of the whole set, low byte
    // first: 65 00 is 101 bytes. Each block has passed its own length check by now, so this is
    // what catches whole blocks missing from the end.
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
