// The descriptor-file loader: the accepted spellings, the errors it names,
// the round trip through formatUsbDescriptorText, and a check that every
// descriptor file under tests/data is a well-formed device.
#include "sim/usb/UsbDescriptorFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

using sim::UsbDescriptorSet;

// The device line splits its four bytes as 1, 1 and 2, the config line as 2, 2 and 1, so a blank
// between bytes is neither demanded nor refused. Digits keep their text order: "0002" yields 0x00,
// 0x02 with no byte swap.
TEST(UsbDescriptorFile, ReadsBytesWithOrWithoutBlanksAndSkipsComments) {
    UsbDescriptorSet set;
    std::string error;
    ASSERT_TRUE(sim::parseUsbDescriptorText("# a comment\n\n  device: 12 01 0002\r\nconfig:0902 0900\t00\n", set, &error))
        << error;
    EXPECT_EQ(set.device, (std::vector<uint8_t>{0x12, 0x01, 0x00, 0x02}));
    EXPECT_EQ(set.config, (std::vector<uint8_t>{0x09, 0x02, 0x09, 0x00, 0x00}));
}

// Blanks may separate bytes but not split one: in "1 2" the reader takes the pair '1 ' and rejects
// it. The last three texts lack a key altogether, so their messages carry no line number.
TEST(UsbDescriptorFile, NamesTheLineAndTheReasonOfEachError) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"device: 12 0\nconfig: 09\n", "line 1: odd number of hex digits"},
        {"device: 12\nconfig: 0g\n", "line 2: not a hex byte: '0g'"},
        {"device: 12\nconfig: 1 2\n", "line 2: not a hex byte: '1 '"},
        {"device: 12\nstrings: 00\n", "line 2: unknown key 'strings'"},
        {"device: 12\ndevice: 12\n", "line 2: 'device' given twice"},
        {"device 12\n", "line 1: expected 'device:' or 'config:'"},
        {"device: 12\n", "no 'config:' line"},
        {"config: 09\n\n", "no 'device:' line"},
        {"", "empty file: no 'device:' line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        UsbDescriptorSet set;
        std::string error;
        EXPECT_FALSE(sim::parseUsbDescriptorText(c.text, set, &error));
        EXPECT_EQ(error, c.error);
    }
}

// The values 0xAB and 0xFF pin the lower-case output. The parse below leaves out the error
// pointer, so that argument has to stay optional.
TEST(UsbDescriptorFile, FormattedTextParsesBackToTheSameBytes) {
    UsbDescriptorSet set;
    set.device = {0x12, 0x01, 0xAB};
    set.config = {0x09, 0x02, 0xFF, 0x00};
    EXPECT_EQ(sim::formatUsbDescriptorText(set), "device: 12 01 ab\nconfig: 09 02 ff 00\n");
    UsbDescriptorSet again;
    ASSERT_TRUE(sim::parseUsbDescriptorText(sim::formatUsbDescriptorText(set), again));
    EXPECT_EQ(again.device, set.device);
    EXPECT_EQ(again.config, set.config);
}

TEST(UsbDescriptorFile, MissingFileIsAnError) {
    UsbDescriptorSet set;
    std::string error;
    EXPECT_FALSE(sim::loadUsbDescriptorFile(TXQ7_TEST_DATA_DIR "/no-such-file.desc", set, &error));
    EXPECT_NE(error.find("cannot open"), std::string::npos);
}

TEST(UsbDescriptorFile, EveryDataFileIsAWellFormedDevice) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(TXQ7_TEST_DATA_DIR)) {
        if (entry.path().extension() == ".desc") {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    // Without this check an empty directory would pass, as the loop would never run.
    ASSERT_FALSE(files.empty());
    for (const auto& path : files) {
        SCOPED_TRACE(path.filename().string());
        UsbDescriptorSet set;
        std::string error;
        ASSERT_TRUE(sim::loadUsbDescriptorFile(path.string(), set, &error)) << error;
        // This must stop the test on failure, because the index reads below rely on the size.
        ASSERT_EQ(set.device.size(), 18u);
        EXPECT_EQ(set.device[0], 18);
        EXPECT_EQ(set.device[1], 1);
        ASSERT_GE(set.config.size(), 9u);
        EXPECT_EQ(set.config[1], 2);
        // The total length is stored low byte first: 0x45, 0x01 gives 69 + 256 = 325.
        EXPECT_EQ(size_t(set.config[2] | set.config[3] << 8), set.config.size());
        // Every descriptor fits exactly: the lengths add up to the set.
        size_t offset = 0;
        // A length below 2 ends the walk, so a zero cannot loop forever. A last descriptor that
        // runs past the end leaves the offset too large: lengths 9, 9, 3 in a 20-byte set end at
        // 21.
        while (offset + 2 <= set.config.size() && set.config[offset] >= 2) {
            offset += set.config[offset];
        }
        EXPECT_EQ(offset, set.config.size());
    }
}
