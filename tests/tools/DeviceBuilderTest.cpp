// The device builder: its shapes give the bus's own descriptor files byte for
// byte (written apart from it, so each checks the other), the default device
// is the 2x2 test device, and random shapes always make sets whose
// descriptors chain by bLength to wTotalLength with one jack per cable in
// each class-specific endpoint.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "machine/DefaultDevice.h"
#include "machine/DeviceBuilder.h"
#include "support/Seed.h"

namespace txq7sim {
namespace {

// The tests turn DeviceShape values into descriptor sets with buildMidiDevice and check the bytes
// against stored files or by stepping through the set. walk checks every length on its way and
// collects jack counts. interfacesAndEndpoints steps by the same lengths without checking them, so
// it needs a set that walk accepts. The random tests draw from a seeded generator and put the seed
// in the trace, so a failing round can be repeated.
const std::string kDataDir = TXQ7_TEST_DATA_DIR;

DeviceDescriptors load(const std::string& path) {
    DeviceDescriptors descriptors;
    std::string error;
    // A file that does not load is recorded as a failure, and the caller goes on with whatever was
    // filled in.
    EXPECT_TRUE(loadDeviceFile(path, descriptors, error)) << error;
    return descriptors;
}

TEST(DeviceBuilder, ShapesGiveTheBusDescriptorFiles) {
    // Holds the values that the files in the table share; each case sets the rest on a copy.
    DeviceShape busDevice;
    busDevice.vendorId = 0x7c0a;
    busDevice.bcdUsb = 0x0200;
    busDevice.maxPacketBytes0 = 64;
    struct Case {
        const char* file;
        uint32_t outCables;
        uint32_t inCables;
        uint16_t productId;
        uint8_t outEndpoint;
        uint8_t inEndpoint;
        bool audioEndpoints;
    };
    const Case cases[] = {
        {"midi-1x1.desc", 1, 1, 0x0101, 0x01, 0x81, true},
        {"midi-2in-3out.desc", 3, 2, 0x0203, 0x02, 0x82, true},
        {"midi-8x8.desc", 8, 8, 0x0808, 0x01, 0x81, true},
        {"midi-7byte-endpoints.desc", 2, 3, 0x0702, 0x01, 0x81, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        DeviceShape shape = busDevice;
        shape.outCables = c.outCables;
        shape.inCables = c.inCables;
        shape.productId = c.productId;
        shape.outEndpoint = c.outEndpoint;
        shape.inEndpoint = c.inEndpoint;
        shape.audioEndpoints = c.audioEndpoints;
        // Both sides pass through formatDescriptorFile, so the layout of the stored file does not
        // matter and a difference shows as readable text.
        EXPECT_EQ(formatDescriptorFile(buildMidiDevice(shape)), formatDescriptorFile(load(kDataDir + "/" + c.file)));
    }
    EXPECT_EQ(defaultDevice(), load(kDataDir + "/lsusb/class-2x2.desc"));
}

// Walks the set by bLength and gives the jack counts of the class-specific
// endpoints, OUT first.
void walk(const std::vector<uint8_t>& config, std::vector<uint32_t>& jackCounts) {
    size_t at = 0;
    while (at < config.size()) {
        // The type byte at offset 1 is read next, so a descriptor needs two bytes. A length of
        // zero would also keep the loop in place forever.
        ASSERT_GE(config[at], 2u) << at;
        ASSERT_LE(at + config[at], config.size()) << at;
        // 0x25 is the class-specific endpoint descriptor. Byte 3 counts its jacks and each takes
        // one byte after the first four, so two jacks give a length of 6.
        if (config[at + 1] == 0x25) {
            ASSERT_EQ(config[at], 4u + config[at + 3]);
            jackCounts.push_back(config[at + 3]);
        }
        at += config[at];
    }
    // wTotalLength is stored low byte first in bytes 2 and 3 and must equal the sum of the lengths
    // walked.
    EXPECT_EQ(at, size_t(config[2] | config[3] << 8));
}

TEST(DeviceBuilder, RandomShapesMakeConsistentSets) {
    SCOPED_TRACE(txq7test::seedTrace());
    std::mt19937_64 random(txq7test::testSeed());
    for (int round = 0; round < 200; ++round) {
        DeviceShape shape = randomDeviceShape(random);
        ASSERT_GE(shape.outCables, 1u);
        ASSERT_LE(shape.outCables, 8u);
        ASSERT_GE(shape.inCables, 1u);
        ASSERT_LE(shape.inCables, 8u);
        DeviceDescriptors device = buildMidiDevice(shape);
        ASSERT_EQ(device.device.size(), 18u);
        std::vector<uint32_t> jackCounts;
        walk(device.config, jackCounts);
        // The OUT endpoint comes first in the set, so the counts compare in the order OUT, IN.
        EXPECT_EQ(jackCounts, (std::vector<uint32_t>{shape.outCables, shape.inCables}));
    }
}

// The interface (number, alternate setting) and endpoint (address, type,
// packet size) descriptors of a set, in order, as text.
std::vector<std::string> interfacesAndEndpoints(const std::vector<uint8_t>& config, size_t end) {
    std::vector<std::string> found;
    for (size_t at = 0; at < end; at += config[at]) {
        char text[48];
        if (config[at + 1] == 0x04) {
            std::snprintf(text, sizeof text, "if %u.%u class %u.%u eps %u", config[at + 2], config[at + 3],
                          config[at + 5], config[at + 6], config[at + 4]);
            found.push_back(text);
        } else if (config[at + 1] == 0x05) {
            // The low two bits of the attributes are the transfer type, 2 for bulk and 3 for
            // interrupt. The size is stored low byte first: 0xFF and 0x03 give 1023.
            std::snprintf(text, sizeof text, "ep %02x type %u size %u", config[at + 2], config[at + 3] & 3,
                          config[at + 4] | config[at + 5] << 8);
            found.push_back(text);
        }
    }
    return found;
}

TEST(DeviceBuilder, OddShapesHoldWhatTheyClaimAndOnlyBrokenTailsBreakTheWalk) {
    // A two-cable-each-way base with 64-byte packets and no audio control.
    DeviceShape base;
    // Without an audio control interface the streaming interface is number 0, as the expected
    // lines show.
    base.audioControl = false;
    base.outEndpoint = 0x03;
    base.inEndpoint = 0x84;
    struct Case {
        const char* name;
        // A plain function pointer is enough, since the lambdas in the table capture nothing.
        void (*odd)(DeviceShape&);
        std::vector<std::string> expected; // interfaces and endpoints in order
    };
    const Case cases[] = {
        {"TwoMidiInterfaces", [](DeviceShape& s) { s.secondStreaming = true; },
         {"if 0.0 class 1.3 eps 2", "ep 03 type 2 size 64", "ep 84 type 2 size 64", "if 1.0 class 1.3 eps 2",
          "ep 04 type 2 size 64", "ep 85 type 2 size 64"}},
        {"AlternateSetting", [](DeviceShape& s) { s.alternateSetting = true; },
         {"if 0.0 class 1.3 eps 2", "ep 03 type 2 size 64", "ep 84 type 2 size 64", "if 0.1 class 1.3 eps 2",
          "ep 03 type 2 size 64", "ep 84 type 2 size 64"}},
        {"InterruptEndpoint", [](DeviceShape& s) { s.interruptEndpoint = true; },
         {"if 0.0 class 1.3 eps 3", "ep 03 type 2 size 64", "ep 84 type 2 size 64", "ep 8f type 3 size 8"}},
        {"OddPacketSize", [](DeviceShape& s) { s.maxPacketBytes = 1023; },
         {"if 0.0 class 1.3 eps 2", "ep 03 type 2 size 1023", "ep 84 type 2 size 1023"}},
        {"NoOutCable", [](DeviceShape& s) { s.outCables = 0; }, {"if 0.0 class 1.3 eps 1", "ep 84 type 2 size 64"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy of the base, so that each case differs from it in one property only.
        DeviceShape shape = base;
        c.odd(shape);
        const DeviceDescriptors device = buildMidiDevice(shape);
        std::vector<uint32_t> jackCounts;
        walk(device.config, jackCounts);
        EXPECT_EQ(interfacesAndEndpoints(device.config, device.config.size()), c.expected);
        // An alternate setting belongs to the same interface and leaves the count at 1; only the
        // second streaming interface makes it 2.
        EXPECT_EQ(device.config[4], shape.secondStreaming ? 2 : 1); // bNumInterfaces
    }
    for (auto tail : {DeviceShape::BrokenTail::ZeroLength, DeviceShape::BrokenTail::PastTheSet}) {
        DeviceShape shape = base;
        shape.brokenTail = tail;
        const DeviceDescriptors device = buildMidiDevice(shape);
        const DeviceDescriptors whole = buildMidiDevice(base);
        // The broken tail is four bytes after an otherwise whole set, and wTotalLength includes
        // them.
        ASSERT_EQ(device.config.size(), whole.config.size() + 4);
        EXPECT_EQ(size_t(device.config[2] | device.config[3] << 8), device.config.size());
        const uint8_t length = device.config[whole.config.size()];
        // The tail's first byte is its length. Zero would stop a walk from advancing, and anything
        // above 4 reaches past the end of the set.
        EXPECT_TRUE(length == 0 || whole.config.size() + length > device.config.size()) << int(length);
    }
}

TEST(DeviceBuilder, EveryOddShapeIsDrawnAndBuilds) {
    SCOPED_TRACE(txq7test::seedTrace());
    std::mt19937_64 random(txq7test::testSeed());
    std::set<std::string> kinds;
    for (int round = 0; round < 400; ++round) {
        DeviceShape shape = randomDeviceShape(random);
        // makeOddShape changes the shape and returns the name of the kind it chose; the set keeps
        // each name once.
        kinds.insert(makeOddShape(random, shape));
        const DeviceDescriptors device = buildMidiDevice(shape);
        // The total must be right for each kind, including those with a broken tail.
        EXPECT_EQ(size_t(device.config[2] | device.config[3] << 8), device.config.size());
    }
    // All nine kinds must turn up within the 400 rounds, so a new kind means a new count here.
    EXPECT_EQ(kinds.size(), 9u);
}

} // namespace
} // namespace txq7sim
