// Assembles the descriptor of one lsusb block from its fields, by the
// block's layout: each field parsed as lsusb prints it, written at its place.
#include <charconv>
#include <span>

#include "formats/lsusb/LsusbBlocks.h"
#include "formats/lsusb/LsusbLayouts.h"
#include "sim/usb/InputText.h"

namespace txq7sim::lsusb {

namespace {

// True when name equals one whole alternative of a list such as "A|B"; a mere part of an
// alternative does not match. For the last alternative bar is npos, and substr then yields all
// that remains.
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

// Returns the first field in dump order that has this index and one of the names; index -1 asks
// for a field printed without an index. The pointer refers into block.fields and holds only while
// that vector is unchanged.
const DumpField* findField(const DumpBlock& block, const char* names, int index) {
    for (const DumpField& field : block.fields) {
        if (field.index == index && splitAlternatives(names, field.name)) {
            return &field;
        }
    }
    return nullptr;
}

// Accepts a token only if the number uses it up entirely, so "12x", a sign or an empty token
// fails. from_chars knows no "0x" prefix, which is why fieldValue strips it first.
bool parseUnsigned(std::string_view token, uint64_t& value, int base) {
    auto [ptr, code] = std::from_chars(token.data(), token.data() + token.size(), value, base);
    return code == std::errc() && ptr == token.data() + token.size() && !token.empty();
}

// The field's value on the wire, from the first word lsusb printed for it.
bool fieldValue(const DumpField& field, FieldParse parse, uint32_t powerUnitMa, uint64_t& value) {
    // Words after the first are lsusb's explanation and are dropped: "1 Audio" is read as "1".
    // Without a blank the whole value is the token.
    std::string_view token = field.value.substr(0, field.value.find_first_of(" \t"));
    switch (parse) {
    case FieldParse::Number:
        if (token.starts_with("0x") || token.starts_with("0X")) {
            return parseUnsigned(token.substr(2), value, 16);
        }
        return parseUnsigned(token, value, 10);
    // Each half is read as hex because a BCD digit fills four bits: "2.00" gives major 2 and minor
    // 0x00, so 0x0200, and "1.10" gives 0x0110.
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
    // lsusb prints milliamps while the wire holds units of powerUnitMa, which must not be 0.
    // "100mA" gives 50 in 2 mA units; 101 does not divide evenly and is refused rather than
    // rounded.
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

// How wide a field is on the wire, from the prefix of its name as the USB
// definitions write them; 0 for a name of no known prefix. A bitmap's width
// is the number of hex digits lsusb printed it with.
uint32_t widthByName(const DumpField& field, FieldParse& parse) {
    std::string_view name = field.name;
    // A prefix counts only when a capital letter follows it. So "bcdUSB" is not taken for a "b"
    // field, nor "idVendor" for an "i" field, whatever the order of the tests below.
    auto prefixed = [&](std::string_view prefix) {
        return name.size() > prefix.size() && name.starts_with(prefix) && name[prefix.size()] >= 'A' &&
               name[prefix.size()] <= 'Z';
    };
    parse = FieldParse::Number;
    if (prefixed("bcd")) {
        parse = FieldParse::Bcd;
        return 2;
    }
    if (prefixed("bm") || prefixed("bma")) {
        std::string_view token = field.value.substr(0, field.value.find_first_of(" \t"));
        // Without one to eight hex digits to count, the bitmap is taken as one byte wide.
        if (!token.starts_with("0x") || token.size() < 3 || token.size() > 10) {
            return 1;
        }
        // The digits after "0x", halved and rounded up: "0x03" has two and gives 1 byte, "0x0003"
        // has four and gives 2.
        return uint32_t(token.size() - 2 + 1) / 2;
    }
    if (prefixed("dw") || prefixed("d")) {
        return 4;
    }
    if (prefixed("wa") || prefixed("w") || prefixed("id")) {
        return 2;
    }
    if (prefixed("t")) {
        return 3;
    }
    if (prefixed("ba") || prefixed("b") || prefixed("i")) {
        return 1;
    }
    // A name such as "MaxPower" ends here, which makes inferBlock give up on its block.
    return 0;
}

// Writes one descriptor's fields in wire order, little-endian.
class BlockAssembler {
public:
    // Keeps references to block and out, so both must outlive the assembler. An assembler serves
    // one run, since mValues keeps growing and its first entries are read as the length and type.
    BlockAssembler(const DumpBlock& block, uint32_t powerUnitMa, std::vector<uint8_t>& out)
        : mBlock(block), mPowerUnitMa(powerUnitMa), mOut(out) {}

    // The layout must begin with bLength and bDescriptorType, because the checks read them as
    // mValues[0] and mValues[1]. Bytes go straight into mOut, and a failure leaves those already
    // written there; the caller has to cut them off.
    bool run(const DescriptorLayout& layout, std::string& error) {
        size_t start = mOut.size();
        std::span<const FieldSpec> fields = layout.fields;
        for (size_t i = 0; i < fields.size();) {
            // Optional fields are written only while bLength has room for them. With bLength 7 the
            // loop stops after seven bytes; with bLength 9 it goes on.
            if (fields[i].optional && mOut.size() - start >= mLength) {
                break; // a 7-byte endpoint: the audio-class fields are absent
            }
            size_t runEnd = i + 1;
            if (fields[i].countField != nullptr) {
                while (runEnd < fields.size() && fields[runEnd].countField == fields[i].countField) {
                    ++runEnd;
                }
            }
            if (!emitRun(layout, fields.subspan(i, runEnd - i), error)) {
                return false;
            }
            // Known only once the first field is out. Until then the large initial value keeps the
            // test for optional fields from ending the loop.
            if (i == 0) {
                mLength = mValues[0];
            }
            i = runEnd;
        }
        // Junk bytes count toward bLength, so they must be added before the size is compared.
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
        // Index -1 makes findField look for the field as printed without a number.
        if (run[0].countField == nullptr) {
            return emit(layout, run[0], -1, error);
        }
        uint64_t count = 0;
        // The count has to come earlier in the layout, as only values already written can be
        // found. A count of 0 writes nothing and succeeds.
        if (!valueOf(layout, run[0].countField, count, error)) {
            return false;
        }
        // The index is the outer loop, so a run of two fields A and B with count 2 is laid out
        // A(0) B(0) A(1) B(1).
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
        uint64_t width = spec.bytes;
        // A spec of 0 bytes takes its width from an earlier field: if that one holds 2, this field
        // fills two bytes.
        if (width == 0 && !valueOf(layout, spec.sizeField, width, error)) {
            return false;
        }
        // Messages show just the first alternative name, with the index if there is one.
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
        // The width test comes first, so the later shift stays within 64 bits, and a width of 8
        // skips the shift because moving a 64-bit value by 64 is undefined. 300 in a 1-byte field
        // leaves 300 >> 8 = 1 and is refused, not truncated.
        if (width > 8 || !fieldValue(*field, spec.parse, mPowerUnitMa, value) ||
            (width < 8 && value >> (8 * width) != 0)) {
            error = at(field->line) + name + " " + sim::quotedInput(field->value) + " is not a " +
                    std::to_string(width) + "-byte value";
            return false;
        }
        for (uint64_t i = 0; i < width; ++i) {
            mOut.push_back(uint8_t(value >> (8 * i)));
        }
        // The full name is stored, alternatives included, so a countField or sizeField must be
        // spelled exactly like the name of the field it refers to.
        mNames.push_back(spec.name);
        mValues.push_back(value);
        return true;
    }

    // The value of a field already written (a count or a size).
    bool valueOf(const DescriptorLayout& layout, const char* name, uint64_t& value, std::string& error) {
        // Repeated fields are stored once per index under the same name; the search returns the
        // first of them.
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

} // namespace

// Fields are gathered in a local buffer and reach out only after the length check, so a failed
// guess leaves nothing to undo.
bool inferBlock(const DumpBlock& block, std::vector<uint8_t>& out) {
    if (block.fields.empty() || block.fields[0].name != "bLength") {
        return false;
    }
    // The first field sets the level at which real fields stand.
    const uint32_t fieldIndent = block.fields[0].indent;
    std::vector<uint8_t> bytes;
    for (const DumpField& field : block.fields) {
        if (field.indent != fieldIndent) {
            continue; // a meaning lsusb printed under a field
        }
        FieldParse parse;
        uint32_t width = widthByName(field, parse);
        uint64_t value;
        // The power unit passed here has no effect, as widthByName yields only Number or Bcd.
        if (width == 0 || !fieldValue(field, parse, 2, value) || (width < 8 && value >> (8 * width) != 0)) {
            return false;
        }
        for (uint32_t i = 0; i < width; ++i) {
            bytes.push_back(uint8_t(value >> (8 * i)));
        }
    }
    bytes.insert(bytes.end(), block.junk.begin(), block.junk.end());
    // bytes[0] is the bLength just written, since that field comes first and is one byte wide. It
    // holds at most 255, so a longer block cannot match.
    if (bytes.size() < 2 || bytes[0] != bytes.size()) {
        return false;
    }
    out.insert(out.end(), bytes.begin(), bytes.end());
    return true;
}

bool placeholderBlock(const DumpBlock& block, std::vector<uint8_t>& out) {
    uint64_t length;
    uint64_t type;
    // A length below 2 could not hold even the two bytes written at the start.
    if (!numberField(block, "bLength", length) || !numberField(block, "bDescriptorType", type) || length < 2 ||
        length > 0xFF || type > 0xFF) {
        return false;
    }
    std::vector<uint8_t> bytes(length, 0);
    bytes[0] = uint8_t(length);
    bytes[1] = uint8_t(type);
    uint64_t subtype;
    // The subtype is optional: when it is absent, too large or beyond the block's length, the
    // block is still written and any third byte stays 0.
    if (length >= 3 && numberField(block, "bDescriptorSubtype", subtype) && subtype <= 0xFF) {
        bytes[2] = uint8_t(subtype);
    }
    out.insert(out.end(), bytes.begin(), bytes.end());
    return true;
}

// Chooses the layout by heading, and by subtype where the heading calls for one, then lets
// BlockAssembler write directly into out. On failure out may hold part of the descriptor, which
// SetAssembler::add removes.
bool assembleBlock(const DumpBlock& block, uint32_t powerUnitMa, std::vector<uint8_t>& out, std::string& error) {
    // -1 stands for a heading that has no subtype; findLayout receives it as is.
    int subtype = -1;
    if (blockHasSubtype(block.heading)) {
        const DumpField* field = findField(block, "bDescriptorSubtype", -1);
        uint64_t value;
        // The power unit plays no part in parsing a plain number.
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

} // namespace txq7sim::lsusb
