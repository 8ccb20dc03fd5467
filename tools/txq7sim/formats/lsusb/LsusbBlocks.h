// The blocks of an lsusb -v dump as the scanner finds them, and their
// assembly into descriptor bytes: the two halves of the dump reader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace txq7sim::lsusb {

struct DumpField {
    std::string_view name;
    int index; // the number in "name( 0)" or "name[ 0]", -1 without one
    std::string_view value;
    uint32_t line;
    uint32_t indent; // meanings lsusb prints under a field sit deeper than the fields
};

struct DumpBlock {
    std::string_view heading;
    uint32_t line;
    std::vector<DumpField> fields;
    std::vector<uint8_t> junk; // bytes lsusb shows past the fields it knows
    bool isRaw = false;        // a descriptor lsusb could not decode, shown as its bytes
    std::vector<uint8_t> raw;
};

// One device of the dump: what names it (its "Bus ... ID" line, or its IDs)
// and its blocks from the device descriptor to the end of its configuration.
struct DumpDevice {
    std::string name;
    uint32_t line = 0;
    uint32_t vendor = 0;
    uint32_t product = 0;
    bool hasIds = false;
    bool isMidi = false; // holds a MIDI streaming interface
    std::vector<DumpBlock> blocks;
};

// The dump's lines without mail quoting ("> ") and line ends, which the
// blocks' views point into; it must outlive them.
using DumpLines = std::vector<std::string>;

// "line N: ", the start of every message about the dump.
std::string at(uint32_t line);

// Splits the dump into its devices (one, or every device of a whole
// machine's dump), each into its blocks.
bool scanDevices(std::string_view text, DumpLines& lines, std::vector<DumpDevice>& devices, std::string& error);

// Writes the block's descriptor: its fields in wire order by the layout of
// its heading (and subtype), then the bytes lsusb showed as junk; checks that
// they come to its bLength and that its bDescriptorType fits its heading.
bool assembleBlock(const DumpBlock& block, uint32_t powerUnitMa, std::vector<uint8_t>& out, std::string& error);

// For a block of no layout this tool knows: its fields in the order lsusb
// printed them, each as wide as its name's prefix says (b 1, w 2, bcd 2,
// bm as its hex digits, ...). False, writing nothing, unless they come to
// exactly its bLength.
bool inferBlock(const DumpBlock& block, std::vector<uint8_t>& out);

// The block's place kept: bLength bytes that start with its bLength,
// bDescriptorType and (where it has one) bDescriptorSubtype, zeros after.
// False, writing nothing, when the text gives no usable bLength.
bool placeholderBlock(const DumpBlock& block, std::vector<uint8_t>& out);

// The value of an unindexed field as lsusb prints numbers (decimal, or hex
// with 0x); false when absent or not a number.
bool numberField(const DumpBlock& block, std::string_view name, uint64_t& value);

} // namespace txq7sim::lsusb
