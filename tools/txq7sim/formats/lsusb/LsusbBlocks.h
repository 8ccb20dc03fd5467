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
};

struct DumpBlock {
    std::string_view heading;
    uint32_t line;
    std::vector<DumpField> fields;
    std::vector<uint8_t> junk; // bytes lsusb shows past the fields it knows
};

// "line N: ", the start of every message about the dump.
std::string at(uint32_t line);

// Writes the block's descriptor: its fields in wire order by the layout of
// its heading (and subtype), then the bytes lsusb showed as junk; checks that
// they come to its bLength and that its bDescriptorType fits its heading.
bool assembleBlock(const DumpBlock& block, uint32_t powerUnitMa, std::vector<uint8_t>& out, std::string& error);

} // namespace txq7sim::lsusb
