// The device files: `lsusb -v` dumps of our own test devices rebuild exactly
// the bytes of their descriptor-file twins, also as people post them
// (indented, quoted in a mail, with lsusb's remarks, a whole machine's dump);
// blocks of other classes are rebuilt or keep their place with a warning,
// while the MIDI function comes out exactly; dumps that are cut short or
// disagree with their own lengths are refused with one line naming the
// dump's line; and the two-line hex form reads back what it wrote and
// refuses text that is not hex.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "formats/DescriptorFile.h"
#include "formats/FileBytes.h"
#include "formats/lsusb/LsusbDump.h"

namespace txq7sim {
namespace {

// Defined ahead of kStudio further down, which is built from it: within one source file such
// constants are initialised in the order they stand.
const std::string kDataDir = TXQ7_TEST_DATA_DIR;

// Hands over the bytes as they are, carriage returns included. It uses EXPECT because gtest's
// ASSERT macros only work in functions returning void, so after a failed read the caller goes on
// with whatever was read.
std::string readText(const std::string& path) {
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(readFileBytes(path, bytes, error)) << error;
    return std::string(bytes.begin(), bytes.end());
}

// Looks in the folder itself, not in its subfolders. The extension is compared with its dot, as in
// ".lsusb", and a folder that does not exist throws.
std::vector<std::filesystem::path> filesWithExtension(const std::string& folder, const char* extension) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() == extension) {
            files.push_back(entry.path());
        }
    }
    // A directory iterator promises no order, so sorting keeps the order of the traces the same on
    // every machine.
    std::sort(files.begin(), files.end());
    return files;
}

// Both files go through loadDeviceFile, so the test also covers how it tells a dump from the
// two-line form. A failed ASSERT leaves only this helper, and the caller's loop goes on to the
// next dump.
void expectDumpRebuilds(const std::filesystem::path& dump, const std::filesystem::path& twin) {
    SCOPED_TRACE(dump.string());
    DeviceDescriptors fromDump;
    DeviceDescriptors expected;
    std::string error;
    ASSERT_TRUE(loadDeviceFile(dump.string(), fromDump, error)) << error;
    ASSERT_TRUE(loadDeviceFile(twin.string(), expected, error)) << error;
    // Compared as formatted text rather than as structs, so that a mismatch prints readable hex
    // lines.
    EXPECT_EQ(formatDescriptorFile(fromDump), formatDescriptorFile(expected));
}

TEST(LsusbDump, EachTestDumpRebuildsTheBytesOfItsDescriptorFile) {
    // A dump's twin is the bus's descriptor file of the same name, or one
    // beside the dump for devices the bus has no file of.
    std::vector<std::filesystem::path> dumps = filesWithExtension(kDataDir + "/lsusb", ".lsusb");
    // Without a lower bound, an empty or misplaced folder would let the loop below pass without
    // checking anything.
    ASSERT_GE(dumps.size(), 8u);
    for (const std::filesystem::path& dump : dumps) {
        // replace_extension changes the path it is called on, so it works on a copy and leaves the
        // dump's own path intact.
        std::filesystem::path twin = std::filesystem::path(dump).replace_extension(".desc");
        if (!std::filesystem::exists(twin)) {
            // For example, if lsusb/midi-1x1.desc does not exist, lsusb/midi-1x1.lsusb is compared
            // with midi-1x1.desc one folder up. If that is missing too, loading the twin fails and
            // the trace names the dump.
            twin = kDataDir + "/" + dump.stem().string() + ".desc";
        }
        expectDumpRebuilds(dump, twin);
    }
}

TEST(LsusbDump, ClassCompliantDumpGivesTheClassDefinitionsExampleLayout) {
    DeviceDescriptors descriptors;
    std::string error;
    ASSERT_TRUE(rebuildFromLsusb(readText(kDataDir + "/lsusb/midi-1x1.lsusb"), descriptors, error)) << error;
    // The size is asserted, not just expected, because the lines below index into the vector.
    ASSERT_EQ(descriptors.device.size(), 18u);
    // The shift binds tighter than the OR: 0x0a | (0x7c << 8) gives 0x7c0a.
    EXPECT_EQ(descriptors.device[8] | descriptors.device[9] << 8, 0x7c0a); // idVendor, little-endian
    EXPECT_EQ(descriptors.device[2], 0x00);                                // bcdUSB 2.00
    EXPECT_EQ(descriptors.device[3], 0x02);
    // 0x65 is 101, the wTotalLength that the refusal cases below alter or contradict.
    ASSERT_EQ(descriptors.config.size(), 0x65u);
    EXPECT_EQ(descriptors.config[8], 50); // MaxPower 100mA in 2 mA units
    // The bulk OUT endpoint: 9 bytes with bRefresh and bSynchAddress, then its jack list.
    const std::vector<uint8_t> outEndpoint = {0x09, 0x05, 0x01, 0x02, 0x40, 0x00, 0x00, 0x00, 0x00,
                                              0x05, 0x25, 0x01, 0x01, 0x01};
    EXPECT_TRUE(std::search(descriptors.config.begin(), descriptors.config.end(), outEndpoint.begin(),
                            outEndpoint.end()) != descriptors.config.end());
}

// Changes only the first occurrence, so a caller's search text must be long enough to hit the
// intended place. If it is absent the test fails here, and the unchanged text is returned because
// string::replace would throw on npos.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// Keeps what stands before the marker's first occurrence. An absent marker gives the whole text
// back, and a refusal case then fails because the intact dump rebuilds.
std::string cutAt(const std::string& text, const std::string& marker) {
    return text.substr(0, text.find(marker));
}

TEST(LsusbDump, DumpsThatCannotBeRebuiltFaithfullyAreRefused) {
    const std::string dump = readText(kDataDir + "/lsusb/midi-1x1.lsusb");
    // The start of a HID block, which is put inside the MIDI streaming interface. There a block
    // that cannot be rebuilt refuses the dump, while outside the MIDI function it only brings a
    // warning.
    const std::string hid = "      HID Device Descriptor:\n        bLength                9\n";
    struct Case {
        const char* name;
        std::string text;
        const char* message;
    };
    // Apart from the text that is no dump, each case damages the same good dump in one way, so the
    // refusal can be traced to that damage. The UNRECOGNIZED bytes start with length 5 but are
    // only four. 0x0066 claims 102 bytes where the descriptors make 101. A bJackID of 300 exceeds
    // the 255 a byte holds. The bLength case matches four lines in order to hit the jack with
    // bJackType 2 and not another block of 6 bytes.
    const Case cases[] = {
        {"NotADump", "hello\nworld\n", "no 'Device Descriptor:' block"},
        {"CutInsideAnEndpoint", cutAt(dump, "        bInterval              0\n        bRefresh"), "has no bInterval"},
        {"CutBetweenDescriptors", cutAt(dump, "      Endpoint Descriptor:"), "wTotalLength says 101 bytes but"},
        {"CutBeforeTheConfiguration", cutAt(dump, "  Configuration Descriptor:"), "no configuration descriptor"},
        {"FieldMissing", replaced(dump, "        bJackID                3\n", ""), "has no bJackID"},
        {"AnotherClassesBlockInTheMidiInterface",
         replaced(dump, "      Endpoint Descriptor:", hid + "      Endpoint Descriptor:"),
         "'HID Device Descriptor' inside the MIDI streaming interface cannot be rebuilt from the text"},
        {"UndecodedBytesNotOneDescriptor",
         replaced(dump, "      Endpoint Descriptor:", "      ** UNRECOGNIZED:  05 24 09 00\n      Endpoint Descriptor:"),
         "the bytes after '** UNRECOGNIZED:' are not one whole descriptor"},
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
        {"TwoMidiDevices", dump + dump,
         "the dump holds 2 devices and 2 USB MIDI devices (Bus 001 Device 005: ID 7c0a:0101"},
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
        // The message has to stay on one line even where it quotes text from the dump.
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

TEST(LsusbDump, BytesPastTheKnownFieldsAreKeptWhereLsusbShowsThem) {
    std::string dump = readText(kDataDir + "/lsusb/midi-1x1.lsusb");
    // The three edits belong together. Two more bytes take the descriptor from 5 to 7 and the set
    // from 0x65 to 0x67; with either length left alone, the dump would disagree with itself and be
    // refused.
    dump = replaced(dump, "          bLength               5\n", "          bLength               7\n");
    dump = replaced(dump, "          baAssocJackID( 0)     1\n",
                    "          baAssocJackID( 0)     1\n          junk at descriptor end: 0a 0b\n");
    dump = replaced(dump, "0x0065", "0x0067");
    DeviceDescriptors descriptors;
    std::string error;
    ASSERT_TRUE(rebuildFromLsusb(dump, descriptors, error)) << error;
    // The raised length, the four known bytes that follow it, then the two junk bytes in the order
    // printed.
    const std::vector<uint8_t> withJunk = {0x07, 0x25, 0x01, 0x01, 0x01, 0x0a, 0x0b};
    EXPECT_TRUE(std::search(descriptors.config.begin(), descriptors.config.end(), withJunk.begin(),
                            withJunk.end()) != descriptors.config.end());
}

TEST(LsusbDump, SectionsAfterTheDescriptorsAndNoticesAreSkipped) {
    const std::string dump = readText(kDataDir + "/lsusb/midi-1x1.lsusb");
    // A notice stands before the dump and two sections follow it, with bLength and bDescriptorType
    // lines just like those of real descriptors. If their bytes were taken into the set, the
    // result would differ from the plain dump's.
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
    // The first byte claims 18 bytes and only three are given: the two-line form carries bytes and
    // does not hold them to their own lengths.
    DeviceDescriptors descriptors{{0x12, 0x01, 0xAB}, {0x09, 0x02, 0x00, 0xFF}};
    std::string text = formatDescriptorFile(descriptors);
    EXPECT_EQ(text, "device: 12 01 ab\nconfig: 09 02 00 ff\n");
    DeviceDescriptors read;
    std::string error;
    // One input covers the freedoms of the form: a comment, an empty line, leading spaces, digits
    // without gaps, either case, a carriage return and no newline at the end.
    ASSERT_TRUE(parseDescriptorFile("# a comment\n\n  device: 1201AB\r\nconfig: 09 02 00 Ff", read, error)) << error;
    EXPECT_EQ(read, descriptors);
}

TEST(DescriptorFile, TextThatIsNotTheTwoLineFormIsRefused) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Spaces may separate bytes but not split one: in "12 0 1" the reader takes "0 " as the second
    // pair and refuses it. Line numbers in the messages count from 1. Empty text lacks both lines,
    // and the device line is the one reported.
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

// A dump with what posted dumps hold: an audio class 2 function with an
// association, clock and feature units and a descriptor lsusb showed as raw
// bytes, a vendor-specific interface, a HID interface whose report
// descriptor lsusb could not read, lsusb's remarks, then the MIDI function.
const std::string kStudio = kDataDir + "/lsusb/studio-audio2-hid-vendor-midi";

// Takes the path without its extension, so one stem such as kStudio serves both the dump and its
// twin.
DeviceDescriptors twinOf(const std::string& stem) {
    DeviceDescriptors twin;
    std::string error;
    EXPECT_TRUE(loadDeviceFile(stem + ".desc", twin, error)) << error;
    return twin;
}

// Empty lines get the prefix as well, and a last line without a newline still gets lineEnd: "a\nb"
// with prefix "> " becomes "> a\n> b\n". A newline at the very end starts no further line.
std::string eachLine(const std::string& text, const std::string& prefix, const std::string& lineEnd) {
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // When no newline is left, end is npos and the count is huge; substr then stops at the end
        // of the text.
        out += prefix + text.substr(start, end - start) + lineEnd;
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

TEST(LsusbDump, PostedDumpsRebuildTheBytesAsLsusbPrintedThem) {
    const std::string dump = readText(kStudio + ".lsusb");
    const DeviceDescriptors expected = twinOf(kStudio);
    struct Case {
        const char* name;
        std::string text;
    };
    // Every variant must give the same bytes as the plain dump. The last one puts its remarks
    // straight after a field of a jack, so they must not end that block or count as fields.
    const Case cases[] = {
        {"AsPrinted", dump},
        {"IndentedByASpace", eachLine(dump, " ", "\n")},
        {"IndentedByATab", eachLine(dump, "\t", "\n")},
        {"QuotedInAMail", eachLine(dump, "> ", "\n")},
        {"QuotedTwice", eachLine(dump, "> > ", "\n")},
        {"QuotedWithoutSpace", eachLine(dump, ">", "\n")},
        {"WithCarriageReturns", eachLine(dump, "", "\r\n")},
        {"WithMoreRemarks", replaced(dump, "        bJackID                 3\n",
                                     "        bJackID                 3\n        Warning: Descriptor too short\n"
                                     "        ** UNAVAILABLE **\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // LsusbRead goes both ways: the caller may set match before the call, and warning is
        // filled in by it.
        LsusbRead read;
        DeviceDescriptors descriptors;
        std::string error;
        ASSERT_TRUE(rebuildFromLsusb(c.text, read, descriptors, error)) << error;
        EXPECT_EQ(formatDescriptorFile(descriptors), formatDescriptorFile(expected));
        // Remarks and quoting alone are no reason to warn; a warning is for a descriptor that
        // could not be rebuilt.
        EXPECT_EQ(read.warning, "");
    }
}

// The MIDI function's bytes: from the MIDI streaming interface descriptor
// (class 1, subclass 3) to the end of the set.
std::vector<uint8_t> midiFunction(const std::vector<uint8_t>& config) {
    // The bound of 9 bytes, an interface descriptor's length, keeps the reads at offsets 5 and 6
    // inside the vector. A bLength of 0 still advances by one byte, so the walk always ends.
    for (size_t at = 0; at + 9 <= config.size(); at += std::max<size_t>(config[at], 1)) {
        if (config[at + 1] == 4 && config[at + 5] == 1 && config[at + 6] == 3) {
            return {config.begin() + long(at), config.end()};
        }
    }
    return {};
}

TEST(LsusbDump, AnotherClassesBlockThatCannotBeRebuiltKeepsItsPlaceWithOneWarning) {
    // lsusb of another version names a field of the clock source in a way no
    // prefix says the width of: the block keeps its 8 bytes, the rest is exact.
    const std::string dump = replaced(readText(kStudio + ".lsusb"), "        bClockID               41\n",
                                      "        ClockID                41\n");
    const DeviceDescriptors expected = twinOf(kStudio);
    LsusbRead read;
    DeviceDescriptors descriptors;
    std::string error;
    ASSERT_TRUE(rebuildFromLsusb(dump, read, descriptors, error)) << error;
    // The comparisons below use offsets found in the expected set, and std::equal with three
    // iterators does not check the second range's end, so equal sizes must be certain first.
    ASSERT_EQ(descriptors.config.size(), expected.config.size());
    // Length, type and subtype survive and the rest is zero. In the bytes as sent, 0x29 is the
    // clock ID 41 whose line was renamed above.
    const std::vector<uint8_t> clockAsKept = {0x08, 0x24, 0x0a, 0x00, 0x00, 0x00, 0x00, 0x00};
    const std::vector<uint8_t> clockAsSent = {0x08, 0x24, 0x0a, 0x29, 0x03, 0x07, 0x00, 0x00};
    auto place = std::search(expected.config.begin(), expected.config.end(), clockAsSent.begin(), clockAsSent.end());
    ASSERT_NE(place, expected.config.end());
    const long offset = place - expected.config.begin();
    EXPECT_TRUE(std::equal(clockAsKept.begin(), clockAsKept.end(), descriptors.config.begin() + offset));
    // Together with the next check this covers everything around the 8 bytes, so the gap has
    // shifted or altered nothing else.
    EXPECT_TRUE(std::equal(descriptors.config.begin(), descriptors.config.begin() + offset, expected.config.begin()));
    EXPECT_TRUE(std::equal(descriptors.config.begin() + offset + 8, descriptors.config.end(),
                           expected.config.begin() + offset + 8));
    // midiFunction returns an empty vector when it finds no such interface, and two empty vectors
    // would make the next comparison pass.
    EXPECT_FALSE(midiFunction(descriptors.config).empty());
    EXPECT_EQ(midiFunction(descriptors.config), midiFunction(expected.config));
    EXPECT_NE(read.warning.find("1 descriptor outside the MIDI function could not be rebuilt"), std::string::npos)
        << read.warning;
    EXPECT_NE(read.warning.find("'AudioControl Interface Descriptor'"), std::string::npos) << read.warning;
    EXPECT_EQ(read.warning.find('\n'), std::string::npos);
}

TEST(LsusbDump, WholeMachineDumpGivesItsOneMidiDeviceOrNamesTheChoices) {
    const std::string machine = readText(kDataDir + "/lsusb/whole-machine.lsusb");
    const std::string studio = readText(kStudio + ".lsusb");
    // The product ID stands both in the heading line, which the messages quote, and in the device
    // descriptor, which the test reads back, so both are changed to agree.
    const std::string secondStudio = replaced(replaced(studio, "ID 7c0a:0b01", "ID 7c0a:0b02"),
                                              "idProduct              0x0b01", "idProduct              0x0b02");
    const DeviceDescriptors expected = twinOf(kStudio);
    struct Case {
        const char* name;
        std::string text;
        std::optional<UsbIds> match;
        uint16_t product;    // of the device taken, or 0 when refused
        const char* message; // what the refusal says
    };
    // The machine's dump holds three devices, one of them MIDI; adding the second studio makes
    // four and two. Without a match exactly one MIDI device must be there, while a match may also
    // pick a device that is not MIDI. Cutting before Device 012 leaves the two others.
    const Case cases[] = {
        {"TheOneMidiDevice", machine, std::nullopt, 0x0b01, ""},
        {"TwoMidiDevices", machine + secondStudio, std::nullopt, 0,
         "the dump holds 4 devices and 2 USB MIDI devices (Bus 003 Device 012: ID 7c0a:0b01 Corvellan TXQ7 Studio; "
         "Bus 003 Device 012: ID 7c0a:0b02 Corvellan TXQ7 Studio); choose one with --match VID:PID"},
        {"MatchTakesTheSecond", machine + secondStudio, UsbIds{0x7c0a, 0x0b02}, 0x0b02, ""},
        {"MatchTakesANonMidiDevice", machine, UsbIds{0x7c0a, 0x0c01}, 0x0c01, ""},
        {"MatchFindsNone", machine, UsbIds{0x1234, 0x5678}, 0,
         "the dump holds 3 devices and none is 1234:5678 (Bus 003 Device 001: ID 1d6b:0002 Linux Foundation 2.0 "
         "root hub; Bus 003 Device 002: ID 7c0a:0c01 Corvellan TXQ7 Keys; Bus 003 Device 012"},
        {"NoMidiDevice", machine.substr(0, machine.find("Bus 003 Device 012")), std::nullopt, 0,
         "the dump holds 2 devices and none is a USB MIDI device (Bus 003 Device 001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LsusbRead read;
        // Has to be set before the call, since it decides which device's block is rebuilt.
        read.match = c.match;
        DeviceDescriptors descriptors;
        std::string error;
        bool rebuilt = rebuildFromLsusb(c.text, read, descriptors, error);
        if (c.product == 0) {
            EXPECT_FALSE(rebuilt);
            EXPECT_NE(error.find(c.message), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(rebuilt) << error;
        // idProduct is at bytes 10 and 11, low byte first: 0x01 | (0x0b << 8) gives 0x0b01.
        EXPECT_EQ(descriptors.device[10] | descriptors.device[11] << 8, c.product);
        // Only this product has a twin loaded here; for the others the product ID alone shows
        // which device was taken.
        if (c.product == 0x0b01) {
            EXPECT_EQ(descriptors, expected);
        }
    }
}

TEST(DescriptorFile, MatchIsCheckedAgainstEitherForm) {
    struct Case {
        std::string file;
        std::string match;
        const char* message; // empty when the device loads
    };
    // The match ignores case and a missing leading zero, so B01 equals 0b01. A descriptor file
    // holds one device and the message names it, while for a dump the message counts devices. Half
    // a pair, or a character after it, is refused as malformed.
    const Case cases[] = {
        {kStudio + ".desc", "7c0a:0b01", ""},
        {kStudio + ".desc", "7C0A:B01", ""},
        {kStudio + ".desc", "7c0a:0b02", "the device is 7c0a:0b01, not 7c0a:0b02"},
        {kStudio + ".lsusb", "7c0a:0b02", "the dump holds 1 device and none is 7c0a:0b02"},
        {kStudio + ".lsusb", "7c0a", "--match '7c0a' is not VID:PID in hex"},
        {kStudio + ".lsusb", "7c0a:0b01x", "--match '7c0a:0b01x' is not VID:PID in hex"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + " " + c.match);
        DeviceDescriptors descriptors;
        std::string error;
        // Starts with a value that must vanish: a successful load has to clear the warning, not
        // just leave it alone.
        std::string warning = "unset";
        bool loaded = loadDeviceFile(c.file, descriptors, error, c.match, &warning);
        // An empty message marks the cases that should load, so its first character is the
        // terminating zero.
        EXPECT_EQ(loaded, *c.message == 0) << error;
        // Searching for an empty message always succeeds, so this line only tests the refusals.
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        if (loaded) {
            EXPECT_EQ(warning, "");
        }
    }
}

} // namespace
} // namespace txq7sim
