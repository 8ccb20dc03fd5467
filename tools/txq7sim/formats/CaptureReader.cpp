/*
 * Reads pcap and pcapng captures of USB traffic into a CaptureContents, checking lengths found in
 * the file against the bytes that remain before using them. readCapture chooses the container by
 * the first four bytes; readPcap or readPcapng then walks the file in order and hands packets to a
 * RecordSink, which decodes the usbmon or USBPcap header and keeps the record or counts it as
 * skipped. A false return comes with a message in error, and contents may by then hold the records
 * read before the failure.
 */
#include "formats/CaptureReader.h"

#include <algorithm>
#include <limits>

#include "ToolLimits.h"
#include "formats/PcapFormat.h"

namespace txq7sim {

namespace {

inline constexpr uint32_t kPcapngSectionBlock = 0x0A0D0D0A;
inline constexpr uint32_t kPcapngByteOrderMagic = 0x1A2B3C4D;
inline constexpr uint32_t kPcapngInterfaceBlock = 1;
inline constexpr uint32_t kPcapngPacketBlock = 2; // obsolete, still read
inline constexpr uint32_t kPcapngEnhancedPacketBlock = 6;
inline constexpr uint16_t kPcapngOptionEnd = 0;
inline constexpr uint16_t kPcapngOptionTimeResolution = 9;
inline constexpr uint32_t kPcapFileHeaderBytes = 24;
inline constexpr uint32_t kPcapRecordHeaderBytes = 16;
// A block's type, its length and the length repeated at its end, 4 bytes each.
inline constexpr uint32_t kPcapngBlockBytesMin = 12;

// Little-endian or big-endian reads of a bounded byte range; every caller
// checks the range first.
struct Reader {
    std::span<const uint8_t> bytes;
    bool bigEndian = false;

    // Takes the most significant byte first in either order: the bytes 34 12 give 0x1234 as
    // little-endian and 0x3412 as big-endian. Building the value bytewise also lets fields lie at
    // odd offsets.
    uint64_t get(size_t at, uint32_t size) const {
        uint64_t value = 0;
        for (uint32_t i = 0; i < size; ++i) {
            const uint8_t byte = bytes[at + (bigEndian ? i : size - 1 - i)];
            value = value << 8 | byte;
        }
        return value;
    }
    uint16_t u16(size_t at) const { return uint16_t(get(at, 2)); }
    uint32_t u32(size_t at) const { return uint32_t(get(at, 4)); }
};

std::string at(uint64_t offset) { return "at byte " + std::to_string(offset); }

// Doubles as the test for a supported link type: null means not USB, and callers check for it
// before they append the name to a string.
const char* linkName(uint32_t linkType) {
    switch (linkType) {
    case kLinkTypeUsbLinux: return "usbmon (189)";
    case kLinkTypeUsbLinuxMmapped: return "usbmon (220)";
    case kLinkTypeUsbpcap: return "USBPcap (249)";
    default: return nullptr;
    }
}

// Unknown types come back as Interrupt too, so the result means something only when known is true.
TransferKind kindOf(uint8_t type, bool& known) {
    known = type >= 1 && type <= 3; // isochronous (0) carries no MIDI here
    return type == 2 ? TransferKind::Control : type == 3 ? TransferKind::Bulk : TransferKind::Interrupt;
}

// The usbmon header, in the byte order of the machine that captured, which
// is the file's.
bool decodeUsbmon(const Reader& record, uint32_t headerBytes, int64_t timeNs, CaptureRecord& out, bool& useful) {
    if (record.bytes.size() < headerBytes) {
        return false;
    }
    const uint8_t event = record.bytes[8];
    bool known = false;
    out.kind = kindOf(record.bytes[9], known);
    // Other events, such as usbmon's 'E' for a failed submission, are well formed but not wanted.
    useful = known && (event == 'S' || event == 'C');
    out.timeNs = timeNs;
    out.requestId = record.get(0, 8);
    out.completion = event == 'C';
    out.endpoint = record.bytes[10];
    out.device = {record.u16(12), record.bytes[11]};
    const int32_t status = int32_t(record.u32(28));
    // Status tells of an outcome only in a completion; a submit stays unsuccessful whatever its
    // field holds.
    out.success = out.completion && status == 0;
    const uint32_t length = record.u32(32);
    const uint32_t captured = record.u32(36);
    if (record.bytes[14] == 0) {
        std::array<uint8_t, 8> setup{};
        std::copy_n(record.bytes.begin() + 40, 8, setup.begin());
        out.setup = setup;
    }
    // A data flag other than 0 says the record holds none ('<', '>', '=').
    const size_t held = record.bytes[15] == 0 ? std::min<size_t>(captured, record.bytes.size() - headerBytes) : 0;
    out.data.assign(record.bytes.begin() + headerBytes, record.bytes.begin() + long(headerBytes + held));
    // Marks an IN completion that holds less than arrived: a length of 64 with 32 bytes held is
    // cut. Without data in the record held is 0, so any length above 0 counts as cut.
    out.cut = out.completion && (out.endpoint & 0x80) != 0 && held < length;
    return true;
}

// The USBPcap header, little-endian as Windows writes it.
bool decodeUsbpcap(std::span<const uint8_t> bytes, int64_t timeNs, CaptureRecord& out, bool& useful) {
    const Reader record{bytes, false};
    if (bytes.size() < kUsbpcapHeaderBytes) {
        return false;
    }
    // The header gives its own length and the data starts after it, so the longer header of
    // control transfers needs no case of its own. A length past the end of the record is refused,
    // which also keeps the subtraction below from wrapping.
    const uint16_t headerBytes = record.u16(0);
    if (headerBytes < kUsbpcapHeaderBytes || headerBytes > bytes.size()) {
        return false;
    }
    bool known = false;
    out.kind = kindOf(bytes[22], known);
    useful = known;
    out.timeNs = timeNs;
    out.requestId = record.get(2, 8);
    out.completion = (bytes[16] & 1) != 0; // from the bus driver up: the request is done
    out.success = out.completion && record.u32(10) == 0;
    out.device = {record.u16(17), record.u16(19)};
    out.endpoint = bytes[21];
    const uint32_t length = record.u32(23);
    const size_t held = std::min<size_t>(length, bytes.size() - headerBytes);
    const auto data = bytes.subspan(headerBytes, held);
    // A control transfer's setup stage carries the setup packet as its data.
    if (out.kind == TransferKind::Control && headerBytes > kUsbpcapHeaderBytes && bytes[27] == 0 && held == 8) {
        std::array<uint8_t, 8> setup{};
        std::copy_n(data.begin(), 8, setup.begin());
        out.setup = setup;
    } else {
        out.data.assign(data.begin(), data.end());
    }
    out.cut = out.completion && (out.endpoint & 0x80) != 0 && held < length;
    return true;
}

// Decodes and filters for both containers. It holds references to the caller's contents and error,
// so it must not outlive them.
class RecordSink {
public:
    RecordSink(CaptureContents& contents, std::string& error) : mContents(contents), mError(error) {}

    // One link-layer record found at offset.
    bool add(uint32_t linkType, std::span<const uint8_t> bytes, bool bigEndian, int64_t timeNs, uint64_t offset) {
        CaptureRecord record;
        bool useful = false;
        bool whole = false;
        switch (linkType) {
        case kLinkTypeUsbLinux:
        case kLinkTypeUsbLinuxMmapped:
            whole = decodeUsbmon({bytes, bigEndian},
                                 linkType == kLinkTypeUsbLinux ? kUsbmonHeaderBytes : kUsbmonMmappedHeaderBytes, timeNs,
                                 record, useful);
            break;
        case kLinkTypeUsbpcap: whole = decodeUsbpcap(bytes, timeNs, record, useful); break;
        // An unsupported link type is counted and passed over without an error.
        default: ++mContents.recordsSkipped; return true;
        }
        if (!whole) {
            mError = "the record " + at(offset) + " is too short for its " + linkName(linkType) + " header";
            return false;
        }
        // Only control requests (for the descriptors) and what came back
        // from IN endpoints are kept, so a large capture holds little.
        if (!useful || (record.kind != TransferKind::Control && !(record.completion && (record.endpoint & 0x80) != 0))) {
            // The count includes ordinary traffic, such as OUT transfers and the submits of bulk
            // IN requests, so a high number does not point to a damaged file.
            ++mContents.recordsSkipped;
            return true;
        }
        mContents.records.push_back(std::move(record));
        return true;
    }

private:
    CaptureContents& mContents;
    std::string& mError;
};

bool readPcap(std::span<const uint8_t> file, CaptureContents& contents, std::string& error) {
    Reader reader{file, false};
    uint32_t magic = reader.u32(0);
    // The magic shows the byte order: if it does not match as little-endian, the file is read as
    // big-endian. readCapture has already matched one of the two and made sure of the 4 bytes read
    // here.
    if (magic != kPcapMicrosecondMagic && magic != kPcapNanosecondMagic) {
        reader.bigEndian = true;
        magic = reader.u32(0);
    }
    const int64_t fractionNs = magic == kPcapNanosecondMagic ? 1 : 1000;
    if (file.size() < kPcapFileHeaderBytes) {
        error = "the pcap file header ends after " + std::to_string(file.size()) + " bytes";
        return false;
    }
    const uint32_t linkType = reader.u32(20) & 0xFFFF; // the upper bits tell of frame check sequences
    if (linkName(linkType) == nullptr) {
        error = "pcap of link type " + std::to_string(linkType) +
                ", not USB (usbmon 220 or 189, USBPcap 249)";
        return false;
    }
    contents.format = std::string("pcap, ") + linkName(linkType);
    RecordSink sink(contents, error);
    size_t offset = kPcapFileHeaderBytes;
    while (offset < file.size()) {
        if (file.size() - offset < kPcapRecordHeaderBytes) {
            error = "the record header " + at(offset) + " is cut off by the end of the file";
            return false;
        }
        const uint32_t captured = reader.u32(offset + 8);
        // The test above leaves at least 16 bytes, so the subtraction cannot wrap: with 100 bytes
        // left, at most 84 may be claimed.
        if (captured > file.size() - offset - kPcapRecordHeaderBytes) {
            error = "the record " + at(offset) + " says it holds " + std::to_string(captured) +
                    " bytes, more than the file has left";
            return false;
        }
        const int64_t seconds = int64_t(reader.u32(offset));
        const int64_t fraction = int64_t(reader.u32(offset + 4));
        // The time cannot overflow: 32-bit seconds come to about 4.3e18 ns, under the 9.2e18 an
        // int64_t holds. In a microsecond file 1 s and 500'000 become 1'500'000'000.
        if (!sink.add(linkType, file.subspan(offset + kPcapRecordHeaderBytes, captured), reader.bigEndian,
                      seconds * 1'000'000'000 + fraction * fractionNs, offset)) {
            return false;
        }
        offset += kPcapRecordHeaderBytes + captured;
    }
    return true;
}

// Packet blocks name an interface by its position in the section, so interfaces are stored in file
// order, those of other link types included.
struct PcapngInterface {
    uint32_t linkType = 0;
    bool powerOfTwo = false;
    uint8_t exponent = 6; // microseconds unless an option says otherwise
};

// Ticks in the interface's resolution to nanoseconds; false when the time
// lies outside what a run can hold.
bool ticksToNs(uint64_t ticks, const PcapngInterface& interface, int64_t& ns) {
    // 64-bit ticks times a billion need up to 94 bits, hence the wider type.
    __int128 value = ticks;
    if (interface.powerOfTwo) {
        // Multiplies before shifting to keep the fraction: 3 ticks of 2^-1 s give 1'500'000'000
        // ns.
        value = value * 1'000'000'000 >> interface.exponent;
    } else if (interface.exponent <= 9) {
        // Scales up to nanoseconds: at exponent 6, 2 ticks become 2000 ns. Finer units are divided
        // below and truncated, so 1999 ticks at exponent 12 become 1 ns.
        for (uint8_t e = interface.exponent; e < 9; ++e) {
            value *= 10;
        }
    } else {
        for (uint8_t e = 9; e < interface.exponent; ++e) {
            value /= 10;
        }
    }
    if (value > std::numeric_limits<int64_t>::max()) {
        return false;
    }
    ns = int64_t(value);
    return true;
}

bool readInterfaceBlock(const Reader& block, uint64_t offset, PcapngInterface& interface, std::string& error) {
    // 8 bytes of type and length, 8 of fixed fields and the 4-byte length at the end make 20.
    if (block.bytes.size() < 20) {
        error = "the interface block " + at(offset) + " is too short";
        return false;
    }
    interface.linkType = block.u16(8);
    // Options: code and length, each 16-bit, the value padded to 4 bytes.
    size_t option = 16;
    // Leaves out the block's closing length, which must not be read as an option.
    const size_t end = block.bytes.size() - 4;
    while (option + 4 <= end) {
        const uint16_t code = block.u16(option);
        const uint16_t length = block.u16(option + 2);
        if (code == kPcapngOptionEnd) {
            break;
        }
        if (length > end - option - 4) {
            error = "an option of the interface block " + at(offset) + " runs past the block";
            return false;
        }
        if (code == kPcapngOptionTimeResolution && length == 1) {
            const uint8_t resolution = block.bytes[option + 4];
            interface.powerOfTwo = (resolution & 0x80) != 0;
            interface.exponent = resolution & 0x7F;
            // The ceilings keep the shift in ticksToNs below 64 and its loop to at most ten
            // divisions.
            if (interface.exponent > (interface.powerOfTwo ? 63 : 19)) {
                error = "the interface block " + at(offset) + " gives a time resolution of " +
                        (interface.powerOfTwo ? "2^-" : "10^-") + std::to_string(interface.exponent) + " s";
                return false;
            }
        }
        // Rounds the value up to a multiple of 4: a length of 1 moves on by 8 bytes, a length of 5
        // by 12. If the padding leads past the end, the loop condition stops there.
        option += 4 + ((length + 3u) & ~3u);
    }
    return true;
}

bool readPacketBlock(const Reader& block, uint32_t type, uint64_t offset, std::span<const PcapngInterface> interfaces,
                     RecordSink& sink, CaptureContents& contents, std::string& error) {
    // 28 bytes come before the packet's data and the 4-byte closing length follows it.
    if (block.bytes.size() < 32) {
        error = "the packet block " + at(offset) + " is too short";
        return false;
    }
    // The obsolete block has a 16-bit interface number with a drop count after it, the enhanced
    // one uses all 32 bits; the later fields read here lie at the same offsets in both.
    const uint32_t index = type == kPcapngPacketBlock ? block.u16(8) : block.u32(8);
    if (index >= interfaces.size()) {
        error = "the packet block " + at(offset) + " names interface " + std::to_string(index) + ", of " +
                std::to_string(interfaces.size()) + " described before it";
        return false;
    }
    const uint32_t captured = block.u32(20);
    if (captured > block.bytes.size() - 32) {
        error = "the packet block " + at(offset) + " says it holds " + std::to_string(captured) +
                " bytes, more than the block has";
        return false;
    }
    const PcapngInterface& interface = interfaces[index];
    // Comes before the time conversion, so a time out of range on an interface that is not USB
    // does not fail the file.
    if (linkName(interface.linkType) == nullptr) {
        ++contents.recordsSkipped;
        return true;
    }
    int64_t timeNs = 0;
    // The high half of the tick count comes first in both byte orders; only the bytes within each
    // half follow the section's order.
    if (!ticksToNs(uint64_t(block.u32(12)) << 32 | block.u32(16), interface, timeNs)) {
        error = "the packet block " + at(offset) + " has a time beyond the year 2262";
        return false;
    }
    return sink.add(interface.linkType, block.bytes.subspan(28, captured), block.bigEndian, timeNs, offset);
}

bool readPcapng(std::span<const uint8_t> file, CaptureContents& contents, std::string& error) {
    Reader reader{file, false};
    std::vector<PcapngInterface> interfaces;
    // Kept across sections, unlike interfaces, because the check and the format name at the end
    // concern the whole file.
    std::vector<uint32_t> linkTypes;
    RecordSink sink(contents, error);
    size_t offset = 0;
    while (offset < file.size()) {
        if (file.size() - offset < kPcapngBlockBytesMin) {
            error = "the block " + at(offset) + " is cut off by the end of the file";
            return false;
        }
        if (reader.u32(offset) == kPcapngSectionBlock) {
            // Each section gives its own byte order (its block type reads
            // the same in both), and its interfaces start again.
            const uint32_t byteOrder = Reader{file, false}.u32(offset + 8);
            if (byteOrder != kPcapngByteOrderMagic && Reader{file, true}.u32(offset + 8) != kPcapngByteOrderMagic) {
                error = "the section header " + at(offset) + " has no byte-order magic";
                return false;
            }
            // Has to be settled before the block's length is read, which is already in the new
            // section's order.
            reader.bigEndian = byteOrder != kPcapngByteOrderMagic;
            interfaces.clear();
        } else if (offset == 0) {
            error = "not a capture file: no pcap or pcapng magic";
            return false;
        }
        const uint32_t type = reader.u32(offset);
        const uint32_t length = reader.u32(offset + 4);
        // The minimum also makes the loop advance on every pass; a length of 0 would otherwise
        // repeat the same block forever.
        if (length < kPcapngBlockBytesMin || length % 4 != 0 || length > file.size() - offset) {
            error = "the block " + at(offset) + " says it is " + std::to_string(length) + " bytes long" +
                    (length > file.size() - offset ? ", more than the file has left" : ", which no block can be");
            return false;
        }
        const Reader block{file.subspan(offset, length), reader.bigEndian};
        if (block.u32(length - 4) != length) {
            error = "the block " + at(offset) + " ends with a length other than its own";
            return false;
        }
        if (type == kPcapngInterfaceBlock) {
            PcapngInterface interface;
            if (!readInterfaceBlock(block, offset, interface, error)) {
                return false;
            }
            // The limit applies per section, as a new section header empties the list.
            if (interfaces.size() == kCaptureInterfacesMax) {
                error = "more than " + std::to_string(kCaptureInterfacesMax) + " interfaces in a section";
                return false;
            }
            interfaces.push_back(interface);
            if (linkName(interface.linkType) != nullptr) {
                linkTypes.push_back(interface.linkType);
            }
        } else if (type == kPcapngEnhancedPacketBlock || type == kPcapngPacketBlock) {
            if (!readPacketBlock(block, type, offset, interfaces, sink, contents, error)) {
                return false;
            }
        }
        // Blocks of other types are stepped over by their length alone.
        offset += length;
    }
    // A described USB interface is enough, even if no packet follows; front() below needs at least
    // one entry.
    if (linkTypes.empty()) {
        error = "pcapng without a USB interface (usbmon 220 or 189, USBPcap 249)";
        return false;
    }
    contents.format = std::string("pcapng, ") + linkName(linkTypes.front());
    return true;
}

} // namespace

std::string deviceName(const CaptureDevice& device) {
    return "bus " + std::to_string(device.bus) + " device " + std::to_string(device.address);
}

bool readCapture(std::span<const uint8_t> file, CaptureContents& contents, std::string& error) {
    // Drops whatever an earlier read left, even if this one fails.
    contents = {};
    if (file.size() < 4) {
        error = "not a capture file: " + std::to_string(file.size()) + " bytes";
        return false;
    }
    const Reader little{file, false};
    const Reader big{file, true};
    for (const Reader& reader : {little, big}) {
        if (reader.u32(0) == kPcapMicrosecondMagic || reader.u32(0) == kPcapNanosecondMagic) {
            return readPcap(file, contents, error);
        }
    }
    // One byte order is enough here, since this block type is the same read backwards.
    if (little.u32(0) == kPcapngSectionBlock) {
        return readPcapng(file, contents, error);
    }
    error = "not a capture file: no pcap or pcapng magic";
    return false;
}

} // namespace txq7sim
