// The device builder: its shapes give the bus's own descriptor files byte for
// byte (written apart from it, so each checks the other), the default device
// is the 2x2 test device, and random shapes always make sets whose
// descriptors chain by bLength to wTotalLength with one jack per cable in
// each class-specific endpoint.
#include <gtest/gtest.h>

#include "machine/DefaultDevice.h"
#include "machine/DeviceBuilder.h"
#include "support/Seed.h"

namespace txq7sim {
namespace {

const std::string kDataDir = TXQ7_TEST_DATA_DIR;

DeviceDescriptors load(const std::string& path) {
    DeviceDescriptors descriptors;
    std::string error;
    EXPECT_TRUE(loadDeviceFile(path, descriptors, error)) << error;
    return descriptors;
}

TEST(DeviceBuilder, ShapesGiveTheBusDescriptorFiles) {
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
        EXPECT_EQ(formatDescriptorFile(buildMidiDevice(shape)), formatDescriptorFile(load(kDataDir + "/" + c.file)));
    }
    EXPECT_EQ(defaultDevice(), load(kDataDir + "/lsusb/class-2x2.desc"));
}

// Walks the set by bLength and gives the jack counts of the class-specific
// endpoints, OUT first.
void walk(const std::vector<uint8_t>& config, std::vector<uint32_t>& jackCounts) {
    size_t at = 0;
    while (at < config.size()) {
        ASSERT_GE(config[at], 2u) << at;
        ASSERT_LE(at + config[at], config.size()) << at;
        if (config[at + 1] == 0x25) {
            ASSERT_EQ(config[at], 4u + config[at + 3]);
            jackCounts.push_back(config[at + 3]);
        }
        at += config[at];
    }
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
        EXPECT_EQ(jackCounts, (std::vector<uint32_t>{shape.outCables, shape.inCables}));
    }
}

} // namespace
} // namespace txq7sim
