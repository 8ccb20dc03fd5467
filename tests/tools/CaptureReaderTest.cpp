// The capture reader for inject --pcap: captures built here byte by byte
// (classic pcap in both byte orders and time units, pcapng in both byte
// orders and time resolutions; usbmon with either header and USBPcap) give
// exactly the completed bulk IN transfers of their device, each whole, at
// its time since the first; what this tool's own writer makes reads back to
// the transfers it wrote and the device's descriptors; the device is chosen by --match, by being
// the only one or the only MIDI one, and refused by name otherwise; and a
// hostile file ends in one bounded line, never a crash.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>

#include "formats/CaptureReader.h"
#include "machine/DefaultDevice.h"

namespace txq7sim {
namespace {

using Bytes = std::vector<uint8_t>;
using Setup = std::array<uint8_t, 8>;

constexpr uint32_t kUsbmon = 189;
constexpr uint32_t kUsbmonMmapped = 220;
constexpr uint32_t kUsbpcap = 249;

void put(Bytes& out, uint64_t value, uint32_t size, bool big) {
    for (uint32_t i = 0; i < size; ++i) {
        out.push_back(uint8_t(value >> (8 * (big ? size - 1 - i : i))));
    }
}

// One request's submission or completion, as a bus monitor sees it.
struct Urb {
    int64_t timeNs = 0;
    uint16_t bus = 1;
    uint16_t address = 2;
    uint8_t endpoint = 0x81;
    uint8_t type = 3; // 2 control, 3 bulk
    bool complete = true;
    bool failed = false;
    Bytes data;
    uint64_t id = 0x1000;
    std::optional<Setup> setup;
};

Bytes usbmonRecord(const Urb& urb, bool mmapped, bool big) {
    Bytes out;
    put(out, urb.id, 8, big);
    out.push_back(urb.complete ? 'C' : 'S');
    out.push_back(urb.type);
    out.push_back(urb.endpoint);
    out.push_back(uint8_t(urb.address));
    put(out, urb.bus, 2, big);
    out.push_back(urb.setup ? 0 : '-');
    out.push_back(urb.data.empty() ? '<' : 0);
    put(out, uint64_t(urb.timeNs / 1'000'000'000), 8, big);
    put(out, uint32_t(urb.timeNs % 1'000'000'000 / 1000), 4, big);
    put(out, uint32_t(urb.complete ? (urb.failed ? -71 : 0) : -115), 4, big);
    put(out, urb.data.size(), 4, big);
    put(out, urb.data.size(), 4, big);
    const Setup setup = urb.setup.value_or(Setup{});
    out.insert(out.end(), setup.begin(), setup.end());
    if (mmapped) {
        out.insert(out.end(), 16, 0);
    }
    out.insert(out.end(), urb.data.begin(), urb.data.end());
    return out;
}

Bytes usbpcapRecord(const Urb& urb) {
    const bool control = urb.type == 2;
    const Bytes data = urb.setup ? Bytes(urb.setup->begin(), urb.setup->end()) : urb.data;
    Bytes out;
    put(out, control ? 28 : 27, 2, false);
    put(out, urb.id, 8, false);
    put(out, urb.complete && urb.failed ? 0xC0000011 : 0, 4, false);
    put(out, control ? 8 : 9, 2, false);
    out.push_back(urb.complete ? 1 : 0);
    put(out, urb.bus, 2, false);
    put(out, urb.address, 2, false);
    out.push_back(urb.endpoint);
    out.push_back(urb.type);
    put(out, data.size(), 4, false);
    if (control) {
        out.push_back(urb.setup ? 0 : 3);
    }
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Bytes linkRecord(uint32_t link, const Urb& urb, bool big) {
    return link == kUsbpcap ? usbpcapRecord(urb) : usbmonRecord(urb, link == kUsbmonMmapped, big);
}

struct Container {
    const char* name;
    bool pcapng;
    bool big;
    bool nanoseconds;          // pcap: the nanosecond magic; pcapng: an if_tsresol of 9
};

Bytes captureFile(const Container& container, uint32_t link, const std::vector<Urb>& urbs) {
    const bool big = container.big;
    Bytes out;
    if (!container.pcapng) {
        put(out, container.nanoseconds ? 0xA1B23C4D : 0xA1B2C3D4, 4, big);
        put(out, 2, 2, big);
        put(out, 4, 2, big);
        put(out, 0, 8, big);
        put(out, 0x40000, 4, big);
        put(out, link, 4, big);
        for (const Urb& urb : urbs) {
            const Bytes record = linkRecord(link, urb, big);
            put(out, uint64_t(urb.timeNs / 1'000'000'000), 4, big);
            put(out, uint64_t(urb.timeNs % 1'000'000'000 / (container.nanoseconds ? 1 : 1000)), 4, big);
            put(out, record.size(), 4, big);
            put(out, record.size(), 4, big);
            out.insert(out.end(), record.begin(), record.end());
        }
        return out;
    }
    auto block = [&](uint32_t type, const Bytes& body) {
        const size_t padded = (body.size() + 3) & ~size_t(3);
        put(out, type, 4, big);
        put(out, 12 + padded, 4, big);
        out.insert(out.end(), body.begin(), body.end());
        out.insert(out.end(), padded - body.size(), 0);
        put(out, 12 + padded, 4, big);
    };
    Bytes section;
    put(section, 0x1A2B3C4D, 4, big);
    put(section, 1, 2, big);
    put(section, 0, 2, big);
    put(section, ~uint64_t(0), 8, big);
    block(0x0A0D0D0A, section);
    Bytes interface;
    put(interface, link, 2, big);
    put(interface, 0, 2, big);
    put(interface, 0x40000, 4, big);
    if (container.nanoseconds) {
        put(interface, 9, 2, big); // if_tsresol
        put(interface, 1, 2, big);
        interface.insert(interface.end(), {9, 0, 0, 0});
        put(interface, 0, 4, big); // opt_endofopt
    }
    block(1, interface);
    for (const Urb& urb : urbs) {
        const Bytes record = linkRecord(link, urb, big);
        const uint64_t ticks = uint64_t(urb.timeNs) / (container.nanoseconds ? 1 : 1000);
        Bytes packet;
        put(packet, 0, 4, big);
        put(packet, ticks >> 32, 4, big);
        put(packet, ticks & 0xFFFFFFFF, 4, big);
        put(packet, record.size(), 4, big);
        put(packet, record.size(), 4, big);
        packet.insert(packet.end(), record.begin(), record.end());
        block(6, packet);
    }
    return out;
}

constexpr Container kContainers[] = {
    {"pcap, little-endian, microseconds", false, false, false},
    {"pcap, big-endian, nanoseconds", false, true, true},
    {"pcapng, little-endian, microseconds", true, false, false},
    {"pcapng, big-endian, nanoseconds", true, true, true},
    {"pcapng, big-endian, microseconds", true, true, false},
};

Urb at(int64_t timeNs, Urb urb) {
    urb.timeNs = timeNs;
    return urb;
}

Urb bulkIn(Bytes data, uint16_t bus = 1, uint16_t address = 2, uint8_t endpoint = 0x81) {
    Urb urb;
    urb.bus = bus;
    urb.address = address;
    urb.endpoint = endpoint;
    urb.data = std::move(data);
    return urb;
}

// A GET_DESCRIPTOR request of the configuration and its answer.
std::vector<Urb> configurationRead(int64_t timeNs, uint16_t bus, uint16_t address, const Bytes& config) {
    Urb submit;
    submit.timeNs = timeNs;
    submit.bus = bus;
    submit.address = address;
    submit.endpoint = 0x80;
    submit.type = 2;
    submit.complete = false;
    submit.id = 0x9000 + address;
    submit.setup = Setup{0x80, 0x06, 0x00, 0x02, 0x00, 0x00, uint8_t(config.size()), 0x00};
    Urb answer = submit;
    answer.complete = true;
    answer.setup.reset();
    answer.data = config;
    return {submit, answer};
}

// A configuration of an audio control interface, a MIDI streaming interface
// with bulk endpoints 0x02 and midiIn, and a vendor interface with bulk IN
// endpoint otherIn.
Bytes midiConfiguration(uint8_t midiIn, uint8_t otherIn) {
    Bytes config = {9, 2, 0, 0, 3, 1, 0, 0x80, 50};
    const Bytes rest = {9, 4, 0, 0, 0, 1, 1, 0, 0,               // audio control
                        9, 4, 1, 0, 2, 1, 3, 0, 0,               // MIDI streaming
                        7, 0x24, 1, 0, 1, 7, 0,                  // its class header
                        9, 5, 0x02, 2, 64, 0, 0, 0, 0,           // bulk OUT
                        9, 5, midiIn, 2, 64, 0, 0, 0, 0,         // bulk IN
                        9, 4, 2, 0, 1, 0xFF, 0, 0, 0,            // vendor
                        7, 5, otherIn, 2, 64, 0, 0};
    config.insert(config.end(), rest.begin(), rest.end());
    config[2] = uint8_t(config.size());
    return config;
}

bool replay(const Bytes& file, ReplayChoice& choice, std::string& error,
            std::optional<uint16_t> bus = std::nullopt, std::optional<uint16_t> address = std::nullopt) {
    CaptureContents contents;
    return readCapture(file, contents, error) && chooseReplay(contents, bus, address, choice, error);
}

std::vector<std::pair<int64_t, Bytes>> timed(const ReplayChoice& choice) {
    std::vector<std::pair<int64_t, Bytes>> out;
    for (const TimedTransfer& transfer : choice.transfers) {
        out.push_back({transfer.atNs, transfer.bytes});
    }
    return out;
}

// Every container with every link type: what the replay takes is the
// device's successful bulk IN completions, an odd length and an empty one
// kept as they were, at their times since the first; the OUT data, the
// submissions, a failed read and the control transfer are left out.
TEST(CaptureReader, EveryContainerAndLinkTypeGivesTheCompletedBulkInTransfers) {
    const int64_t t0 = 1'700'000'000'000'000'000;
    Urb out = bulkIn({0x09, 0x90, 0x3C, 0x64}, 3, 7, 0x02);
    out.complete = false;
    Urb submit = bulkIn({}, 3, 7);
    submit.complete = false;
    Urb failed = bulkIn({}, 3, 7);
    failed.failed = true;
    std::vector<Urb> urbs = configurationRead(t0, 3, 7, {9, 2, 9, 0, 0, 1, 0, 0x80, 50});
    for (const Urb& urb : {at(t0 + 500'000, out), at(t0 + 1'000'000, submit),
                           at(t0 + 2'000'000, bulkIn({0x09, 0x90, 0x3C, 0x64, 0x09}, 3, 7)),
                           at(t0 + 2'500'000, failed), at(t0 + 3'000'000, bulkIn({}, 3, 7)),
                           at(t0 + 10'500'000, bulkIn({0x08, 0x80, 0x3C, 0x00}, 3, 7))}) {
        urbs.push_back(urb);
    }
    const std::vector<std::pair<int64_t, Bytes>> expected = {
        {0, {0x09, 0x90, 0x3C, 0x64, 0x09}}, {1'000'000, {}}, {8'500'000, {0x08, 0x80, 0x3C, 0x00}}};
    for (const Container& container : kContainers) {
        for (uint32_t link : {kUsbmon, kUsbmonMmapped, kUsbpcap}) {
            SCOPED_TRACE(std::string(container.name) + ", link type " + std::to_string(link));
            ReplayChoice choice;
            std::string error;
            ASSERT_TRUE(replay(captureFile(container, link, urbs), choice, error)) << error;
            EXPECT_EQ(choice.device, (CaptureDevice{3, 7}));
            EXPECT_EQ(choice.endpoints, Bytes{0x81});
            EXPECT_EQ(timed(choice), expected);
        }
    }
}

// What the tool's own writer makes of a run's transfers reads back, in both
// of its formats, to the IN transfers it wrote: their bytes and spacing.
TEST(CaptureReader, TheToolsOwnCaptureReadsBackToItsInTransfers) {
    std::vector<CapturedTransfer> transfers = descriptorRequests(defaultDevice(), 0);
    auto transfer = [&](int64_t submitNs, int64_t completeNs, uint8_t endpoint, Bytes bytes) {
        CapturedTransfer t;
        t.submitNs = submitNs;
        t.completeNs = completeNs;
        t.endpoint = endpoint;
        t.requestedBytes = 64;
        t.bytes = std::move(bytes);
        transfers.push_back(t);
    };
    transfer(100'000, 2'000'000, 0x81, {0x09, 0x90, 0x3C, 0x64});
    transfer(150'000, 170'000, 0x02, {0x19, 0x91, 0x40, 0x50});
    transfer(2'000'000, 2'700'100, 0x81, {0x19, 0x91, 0x40, 0x50, 0x08, 0x80, 0x3C});
    transfer(2'700'100, -1, 0x81, {}); // still pending at the end
    for (CaptureFormat format : {CaptureFormat::Usbmon, CaptureFormat::Usbpcap}) {
        SCOPED_TRACE(int(format));
        CaptureOptions options;
        options.format = format;
        options.clockOffsetNs = 1'000'000'000;
        ReplayChoice choice;
        std::string error;
        ASSERT_TRUE(replay(buildCapture(transfers, options), choice, error)) << error;
        EXPECT_EQ(choice.device, (CaptureDevice{1, 2}));
        EXPECT_EQ(choice.descriptors, std::optional<DeviceDescriptors>(defaultDevice()));
        EXPECT_EQ(timed(choice), (std::vector<std::pair<int64_t, Bytes>>{
                                     {0, {0x09, 0x90, 0x3C, 0x64}},
                                     {700'100, {0x19, 0x91, 0x40, 0x50, 0x08, 0x80, 0x3C}}}));
    }
}

// Several devices with bulk IN data: the one --match names, the one
// whose captured descriptors show a MIDI streaming interface (and only its
// MIDI endpoint), or a refusal that names them all.
TEST(CaptureReader, TheDeviceIsTheMatchedOneOrTheOnlyMidiOneOrRefusedByName) {
    const Bytes note = {0x09, 0x90, 0x3C, 0x64};
    const std::vector<Urb> several = {at(1000, bulkIn(note, 1, 2)), at(2000, bulkIn(note, 1, 5)),
                                      at(3000, bulkIn(note, 2, 2)), at(4000, bulkIn({0x01}, 1, 5, 0x83))};
    const Bytes file = captureFile(kContainers[0], kUsbmonMmapped, several);
    struct Case {
        const char* match;
        std::optional<CaptureDevice> chosen; // or the refusal's words
        const char* error;
    };
    const Case cases[] = {
        {"", std::nullopt,
         "the capture has bulk IN data of several devices: bus 1 device 2, bus 1 device 5, bus 2 device 2; "
         "choose one with --match BUS:ADDRESS"},
        {"1:5", CaptureDevice{1, 5}, ""},
        {"2:2", CaptureDevice{2, 2}, ""},
        {"5", CaptureDevice{1, 5}, ""},
        {"2", std::nullopt, "device 2 is on several buses: "},
        {"9", std::nullopt,
         "no completed bulk IN transfer with data of device 9 in the capture; devices that sent some: bus 1 device 2"},
        {"3:5", std::nullopt, "of bus 3 device 5 in the capture"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.match);
        std::optional<uint16_t> bus;
        std::optional<uint16_t> address;
        std::string error;
        if (*c.match != 0) {
            uint16_t number = 0;
            ASSERT_TRUE(parseCaptureDevice(c.match, bus, number));
            address = number;
        }
        ReplayChoice choice;
        const bool chosen = replay(file, choice, error, bus, address);
        ASSERT_EQ(chosen, c.chosen.has_value()) << error;
        if (chosen) {
            EXPECT_EQ(choice.device, *c.chosen);
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
    // The descriptors of device 5 show its MIDI streaming interface: it is
    // the one, and only its MIDI IN endpoint 0x81 is taken, not 0x83.
    std::vector<Urb> described = configurationRead(500, 1, 5, midiConfiguration(0x81, 0x83));
    described.insert(described.end(), several.begin(), several.end());
    ReplayChoice choice;
    std::string error;
    ASSERT_TRUE(replay(captureFile(kContainers[2], kUsbpcap, described), choice, error)) << error;
    EXPECT_EQ(choice.device, (CaptureDevice{1, 5}));
    EXPECT_TRUE(choice.midiStreaming);
    EXPECT_FALSE(choice.descriptors); // its device descriptor is not in the capture
    EXPECT_EQ(timed(choice), (std::vector<std::pair<int64_t, Bytes>>{{0, note}}));
    // Addresses are 1-127, buses at most 3 digits (so that VID:PID, four hex
    // digits each, is never read as a bus and address).
    for (const char* bad : {"", "1:", ":2", "x", "1:2:3", "70000", "-1", "1 :2", "0", "128", "3:0", "1000:2", "0582:0012",
                            "1:0x7"}) {
        std::optional<uint16_t> bus;
        uint16_t address = 0;
        EXPECT_FALSE(parseCaptureDevice(bad, bus, address)) << bad;
    }
    for (const char* good : {"127", "999:1", "0:127", "001:002"}) {
        std::optional<uint16_t> bus;
        uint16_t address = 0;
        EXPECT_TRUE(parseCaptureDevice(good, bus, address)) << good;
    }
}

void setAt(Bytes& bytes, size_t at, uint64_t value, uint32_t size, bool big = false) {
    Bytes field;
    put(field, value, size, big);
    std::copy(field.begin(), field.end(), bytes.begin() + long(at));
}

// Broken and hostile files: each ends in one line that says where and what,
// quotes nothing unbounded, and never reads outside the file.
TEST(CaptureReader, HostileFilesEndInOneBoundedLine) {
    const std::vector<Urb> urbs = {at(1000, bulkIn({0x09, 0x90, 0x3C, 0x64}))};
    const Bytes pcap = captureFile(kContainers[0], kUsbmonMmapped, urbs);
    const Bytes pcapng = captureFile(kContainers[2], kUsbpcap, urbs);
    const size_t idb = 28;            // the interface block after the 28-byte section header
    const size_t epb = idb + 20;      // the packet block after the 20-byte interface block
    auto edited = [](Bytes bytes, const std::function<void(Bytes&)>& edit) {
        edit(bytes);
        return bytes;
    };
    struct Case {
        const char* name;
        Bytes file;
        const char* error;
    };
    const Case cases[] = {
        {"empty", {}, "not a capture file: 0 bytes"},
        {"text", Bytes{'h', 'e', 'l', 'l', 'o'}, "not a capture file: no pcap or pcapng magic"},
        {"pcap header cut", Bytes(pcap.begin(), pcap.begin() + 20), "the pcap file header ends after 20 bytes"},
        {"ethernet", edited(pcap, [](Bytes& b) { setAt(b, 20, 1, 4); }), "pcap of link type 1, not USB"},
        {"record header cut", Bytes(pcap.begin(), pcap.end() - long(pcap.size() - 24 - 10)),
         "the record header at byte 24 is cut off by the end of the file"},
        {"record of 4 GB", edited(pcap, [](Bytes& b) { setAt(b, 32, 0xFFFFFFFF, 4); }),
         "the record at byte 24 says it holds 4294967295 bytes, more than the file has left"},
        {"usbmon header cut", edited(pcap, [](Bytes& b) { setAt(b, 32, 40, 4); b.resize(24 + 16 + 40); }),
         "the record at byte 24 is too short for its usbmon (220) header"},
        {"usbpcap header length past the record",
         edited(pcapng, [&](Bytes& b) { setAt(b, epb + 28, 0xFFFF, 2); }), "too short for its USBPcap (249) header"},
        {"usbpcap header length under its fields", edited(pcapng, [&](Bytes& b) { setAt(b, epb + 28, 3, 2); }),
         "too short for its USBPcap (249) header"},
        {"block length 0", edited(pcapng, [&](Bytes& b) { setAt(b, idb + 4, 0, 4); }),
         "the block at byte 28 says it is 0 bytes long, which no block can be"},
        {"block length odd", edited(pcapng, [&](Bytes& b) { setAt(b, idb + 4, 21, 4); }), "which no block can be"},
        {"block past the end", edited(pcapng, [&](Bytes& b) { setAt(b, idb + 4, 0xFFFFFFF0, 4); }),
         "the block at byte 28 says it is 4294967280 bytes long, more than the file has left"},
        {"trailing length", edited(pcapng, [&](Bytes& b) { setAt(b, idb + 16, 24, 4); }),
         "the block at byte 28 ends with a length other than its own"},
        {"no byte-order magic", edited(pcapng, [](Bytes& b) { setAt(b, 8, 0x12345678, 4); }),
         "the section header at byte 0 has no byte-order magic"},
        {"block cut", Bytes(pcapng.begin(), pcapng.begin() + 36),
         "the block at byte 28 is cut off by the end of the file"},
        {"interface index", edited(pcapng, [&](Bytes& b) { setAt(b, epb + 8, 7, 4); }),
         "the packet block at byte 48 names interface 7, of 1 described before it"},
        {"packet past its block", edited(pcapng, [&](Bytes& b) { setAt(b, epb + 20, 0x7FFFFFFF, 4); }),
         "the packet block at byte 48 says it holds 2147483647 bytes, more than the block has"},
        {"no USB interface", edited(pcapng, [&](Bytes& b) { setAt(b, idb + 8, 1, 2); }),
         "pcapng without a USB interface"},
        {"bulk IN data cut at the snapshot length",
         edited(pcap, [](Bytes& b) { setAt(b, 24 + 16 + 32, 400, 4); setAt(b, 24 + 16 + 36, 400, 4); }),
         "a bulk IN transfer of bus 1 device 2 holds fewer bytes in the capture than it moved"},
        {"no bulk IN data", captureFile(kContainers[0], kUsbmonMmapped, {}),
         "no completed bulk IN transfer with data in the capture"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplayChoice choice;
        std::string error;
        EXPECT_FALSE(replay(c.file, choice, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos);
        EXPECT_LT(error.size(), 200u) << error;
    }
    // A time resolution no clock has, and one past 2^63 ns.
    Bytes resolution = captureFile(kContainers[3], kUsbpcap, urbs);
    setAt(resolution, idb + 20, 0x7F000000, 4, true);
    ReplayChoice choice;
    std::string error;
    EXPECT_FALSE(replay(resolution, choice, error));
    EXPECT_NE(error.find("gives a time resolution of 10^-127 s"), std::string::npos) << error;
    Bytes late = captureFile(kContainers[2], kUsbpcap, urbs);
    setAt(late, epb + 12, 0xFFFFFFFF, 4);
    EXPECT_FALSE(replay(late, choice, error));
    EXPECT_NE(error.find("has a time beyond the year 2262"), std::string::npos) << error;
}

} // namespace
} // namespace txq7sim
