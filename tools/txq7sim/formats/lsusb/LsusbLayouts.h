// The descriptors an `lsusb -v` dump can be rebuilt from: for each block
// lsusb prints (and, for class-specific blocks, each subtype), the fields in
// wire order with their widths and how lsusb prints their values.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace txq7sim {

enum class FieldParse : uint8_t {
    Number, // decimal, or hex with 0x
    Bcd,    // "1.10" for 0x0110
    Power,  // "100mA", in units of 2 mA
};

struct FieldSpec {
    const char* name;       // as lsusb prints it; alternatives separated by '|'
    uint8_t bytes;          // width on the wire; 0: the value of sizeField
    FieldParse parse;
    const char* countField; // non-null: this run of fields repeats once per index
    const char* sizeField;  // for width 0
    bool optional;          // only present when bLength leaves room for it
};

struct DescriptorLayout {
    const char* block;      // the block's heading without its colon
    uint8_t descriptorType;
    int16_t subtype;        // bDescriptorSubtype, or -1 for standard descriptors
    const char* what;       // for messages
    std::span<const FieldSpec> fields;
};

// Whether lsusb heads a block this way (any subtype).
bool isKnownBlock(std::string_view block);
// The layout of a block with its subtype (ignored for standard descriptors);
// null when this tool cannot rebuild that subtype.
const DescriptorLayout* findLayout(std::string_view block, int subtype);
// Whether the block is class-specific (its layout depends on bDescriptorSubtype).
bool blockHasSubtype(std::string_view block);

} // namespace txq7sim
