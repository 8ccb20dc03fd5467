// The device files: `lsusb -v` dumps of our own test devices rebuild exactly
// the bytes of their descriptor-file twins; dumps that are cut short, hold
// another class's or undecoded descriptors, or disagree with their own
// lengths are refused with one line naming the dump's line; and the two-line
// hex form reads back what it wrote and refuses text that is not hex.
#include <gtest/gtest.h>

#include <filesystem>

#include "formats/DescriptorFile.h"
#include "formats/FileBytes.h"
#include "formats/lsusb/LsusbDump.h"

namespace txq7sim {
namespace {

const std::string kDataDir = TXQ7_TEST_DATA_DIR;

std::string readText(const std::string& path) {
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(readFileBytes(path, bytes, error)) << error;
    return std::string(bytes.begin(), bytes.end());
}

std::vector<std::filesystem::path> filesWithExtension(const std::string& folder, const char* extension) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() == extension) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

void expectDumpRebuilds(const std::filesystem::path& dump, const std::filesystem::path& twin) {
    SCOPED_TRACE(dump.string());
    DeviceDescriptors fromDump;
    DeviceDescriptors expected;
    std::string error;
    ASSERT_TRUE(loadDeviceFile(dump.string(), fromDump, error)) << error;
    ASSERT_TRUE(loadDeviceFile(twin.string(), expected, error)) << error;
    EXPECT_EQ(formatDescriptorFile(fromDump), formatDescriptorFile(expected));
}

TEST(LsusbDump, EachTestDumpRebuildsTheBytesOfItsDescriptorFile) {
    // A dump's twin is the bus's descriptor file of the same name, or one
    // beside the dump for devices the bus has no file of.
    std::vector<std::filesystem::path> dumps = filesWithExtension(kDataDir + "/lsusb", ".lsusb");
    ASSERT_GE(dumps.size(), 8u);
    for (const std::filesystem::path& dump : dumps) {
        std::filesystem::path twin = std::filesystem::path(dump).replace_extension(".desc");
        if (!std::filesystem::exists(twin)) {
            twin = kDataDir + "/" + dump.stem().string() + ".desc";
        }
        expectDumpRebuilds(dump, twin);
    }
}

TEST(LsusbDump, ClassCompliantDumpGivesTheClassDefinitionsExampleLayout) {
    DeviceDescriptors descriptors;
    std::string error;
    ASSERT_TRUE(rebuildFromLsusb(readText(kDataDir + "/lsusb/midi-1x1.lsusb"), descriptors, error)) << error;
    ASSERT_EQ(descriptors.device.size(), 18u);
    EXPECT_EQ(descriptors.device[8] | descriptors.device[9] << 8, 0x7c0a); // idVendor, little-endian
    EXPECT_EQ(descriptors.device[2], 0x00);                                // bcdUSB 2.00
    EXPECT_EQ(descriptors.device[3], 0x02);
    ASSERT_EQ(descriptors.config.size(), 0x65u);
    EXPECT_EQ(descriptors.config[8], 50); // MaxPower 100mA in 2 mA units
    // The bulk OUT endpoint: 9 bytes with bRefresh and bSynchAddress, then its jack list.
    const std::vector<uint8_t> outEndpoint = {0x09, 0x05, 0x01, 0x02, 0x40, 0x00, 0x00, 0x00, 0x00,
                                              0x05, 0x25, 0x01, 0x01, 0x01};
    EXPECT_TRUE(std::search(descriptors.config.begin(), descriptors.config.end(), outEndpoint.begin(),
                            outEndpoint.end()) != descriptors.config.end());
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

std::string cutAt(const std::string& text, const std::string& marker) {
    return text.substr(0, text.find(marker));
}

TEST(LsusbDump, DumpsThatCannotBeRebuiltFaithfullyAreRefused) {
    const std::string dump = readText(kDataDir + "/lsusb/midi-1x1.lsusb");
    const std::string hid = "      HID Device Descriptor:\n        bLength                9\n";
    struct Case {
        const char* name;
        std::string text;
        const char* message;
    };
    const Case cases[] = {
        {"NotADump", "hello\nworld\n", "no 'Device Descriptor:' block"},
        {"CutInsideAnEndpoint", cutAt(dump, "        bInterval              0\n        bRefresh"), "has no bInterval"},
        {"CutBetweenDescriptors", cutAt(dump, "      Endpoint Descriptor:"), "wTotalLength says 101 bytes but"},
        {"CutBeforeTheConfiguration", cutAt(dump, "  Configuration Descriptor:"), "no configuration descriptor"},
        {"FieldMissing", replaced(dump, "        bJackID                3\n", ""), "has no bJackID"},
        {"AnotherClassesBlock", replaced(dump, "      Endpoint Descriptor:", hid + "      Endpoint Descriptor:"),
         "'HID Device Descriptor' is not a descriptor this tool rebuilds"},
        {"UndecodedDescriptor",
         replaced(dump, "      Endpoint Descriptor:", "      ** UNRECOGNIZED:  04 24 09 00\n      Endpoint Descriptor:"),
         "could not decode"},
        {"LsusbWarning", replaced(dump, "        bJackID                3\n",
                                  "        bJackID                3\n        Warning: Descriptor too short\n"),
         "lsusb warns: Descriptor too short"},
        {"TotalLengthDisagrees", replaced(dump, "wTotalLength         0x0065", "wTotalLength         0x0066"),
         "wTotalLength says 102 bytes but the dump's descriptors make 101"},
        {"BLengthDisagrees", replaced(dump, "        bLength                6\n        bDescriptorType       36\n"
                                            "        bDescriptorSubtype     2 (MIDI_IN_JACK)\n        bJackType              2",
                                      "        bLength                8\n        bDescriptorType       36\n"
                                      "        bDescriptorSubtype     2 (MIDI_IN_JACK)\n        bJackType              2"),
         "says bLength 8 but its fields make 6 bytes"},
        {"UnknownMidiSubtype", replaced(dump, "2 (MIDI_IN_JACK)", "5 (MIDI_IN_JACK)"),
         "bDescriptorSubtype 5 is not a descriptor this tool rebuilds"},
        {"ValueTooWide", replaced(dump, "bJackID                3", "bJackID              300"), "is not a 1-byte value"},
        {"ValueNotANumber", replaced(dump, "bNumEndpoints           2", "bNumEndpoints        two"),
         "'two' is not a 1-byte value"},
        {"WrongDescriptorType", replaced(dump, "bDescriptorType      37", "bDescriptorType      36"),
         "has bDescriptorType 36, not 37"},
        {"TwoDevices", dump + dump, "more than one device"},
        {"TwoConfigurations", replaced(dump, "    Interface Descriptor:",
                                       "  Configuration Descriptor:\n    bLength 9\n    Interface Descriptor:"),
         "a second configuration"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceDescriptors descriptors;
        std::string error;
        EXPECT_FALSE(rebuildFromLsusb(c.text, descriptors, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

TEST(LsusbDump, BytesPastTheKnownFieldsAreKeptWhereLsusbShowsThem) {
    std::string dump = readText(kDataDir + "/lsusb/midi-1x1.lsusb");
    dump = replaced(dump, "          bLength               5\n", "          bLength               7\n");
    dump = replaced(dump, "          baAssocJackID( 0)     1\n",
                    "          baAssocJackID( 0)     1\n          junk at descriptor end: 0a 0b\n");
    dump = replaced(dump, "0x0065", "0x0067");
    DeviceDescriptors descriptors;
    std::string error;
    ASSERT_TRUE(rebuildFromLsusb(dump, descriptors, error)) << error;
    const std::vector<uint8_t> withJunk = {0x07, 0x25, 0x01, 0x01, 0x01, 0x0a, 0x0b};
    EXPECT_TRUE(std::search(descriptors.config.begin(), descriptors.config.end(), withJunk.begin(),
                            withJunk.end()) != descriptors.config.end());
}

TEST(LsusbDump, SectionsAfterTheDescriptorsAndNoticesAreSkipped) {
    const std::string dump = readText(kDataDir + "/lsusb/midi-1x1.lsusb");
    const std::string text =
        "Couldn't open device, some information will be missing\n" + dump +
        "Device Qualifier (for other device speed):\n  bLength                10\n  bDescriptorType         6\n"
        "Binary Object Store Descriptor:\n  bLength                 5\n  bDescriptorType        15\n"
        "  USB 2.0 Extension Device Capability:\n    bLength                 7\n";
    DeviceDescriptors plain;
    DeviceDescriptors withExtras;
    std::string error;
    ASSERT_TRUE(rebuildFromLsusb(dump, plain, error)) << error;
    ASSERT_TRUE(rebuildFromLsusb(text, withExtras, error)) << error;
    EXPECT_EQ(withExtras, plain);
}

TEST(DescriptorFile, TwoLineFormReadsBackWhatItWrote) {
    DeviceDescriptors descriptors{{0x12, 0x01, 0xAB}, {0x09, 0x02, 0x00, 0xFF}};
    std::string text = formatDescriptorFile(descriptors);
    EXPECT_EQ(text, "device: 12 01 ab\nconfig: 09 02 00 ff\n");
    DeviceDescriptors read;
    std::string error;
    ASSERT_TRUE(parseDescriptorFile("# a comment\n\n  device: 1201AB\r\nconfig: 09 02 00 Ff", read, error)) << error;
    EXPECT_EQ(read, descriptors);
}

TEST(DescriptorFile, TextThatIsNotTheTwoLineFormIsRefused) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"device: 12 01\n", "no 'config:' line"},
        {"config: 09 02\n", "no 'device:' line"},
        {"device: 12 0g\nconfig: 09\n", "line 1: not a hex byte: '0g'"},
        {"device: 12 0 1\nconfig: 09\n", "line 1: not a hex byte: '0 '"},
        {"device: 12\nconfig: 09 0\n", "line 2: odd number of hex digits"},
        {"device: 12\ndevice: 12\nconfig: 09\n", "line 2: 'device' given twice"},
        {"descriptor: 12\n", "line 1: unknown key 'descriptor'"},
        {"12 01 00\n", "line 1: expected 'device:' or 'config:'"},
        {"", "no 'device:' line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        DeviceDescriptors read;
        std::string error;
        EXPECT_FALSE(parseDescriptorFile(c.text, read, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

} // namespace
} // namespace txq7sim
