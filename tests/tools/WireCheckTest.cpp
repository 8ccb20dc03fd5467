// The wire analysis behind the report and the soak: packets and MIDI bytes
// per cable from bulk transfers (failed transfers and control requests do
// not count), and the SysEx interleaving check on a table of OUT streams,
// clean and faulty.
#include <gtest/gtest.h>

#include "report/WireCheck.h"

namespace txq7sim {
namespace {

CapturedTransfer bulk(uint8_t endpoint, std::vector<uint8_t> bytes, TransferStatus status = TransferStatus::Success) {
    CapturedTransfer transfer;
    transfer.endpoint = endpoint;
    transfer.bytes = std::move(bytes);
    // The size is read from the transfer because the parameter has been moved from by now.
    transfer.requestedBytes = uint32_t(transfer.bytes.size());
    transfer.status = status;
    return transfer;
}

// The high half of a packet's first byte is the cable and the low half tells how many MIDI bytes
// follow. The first transfer thus gives cable 0 a note-on (3 bytes), a SysEx start (3) and a SysEx
// end (2), and cable 1 a program change (2).
TEST(WireCheck, CountsPacketsAndMidiBytesPerCableEachWay) {
    std::vector<CapturedTransfer> transfers = {
        bulk(0x01, {0x09, 0x90, 0x3C, 0x64, 0x1C, 0xC0, 0x05, 0x00, 0x04, 0xF0, 0x7E, 0x7F, 0x06, 0x09, 0xF7, 0x00}),
        bulk(0x81, {0x1F, 0xF8, 0x00, 0x00, 0x18, 0x80, 0x3C, 0x00, 0xAA}), // a stray byte past the packets
        bulk(0x01, {0x09, 0x90, 0x3C, 0x64}, TransferStatus::Cancelled),
    };
    // Control transfers join the list to show that they add neither a cable nor a transfer to the
    // counts below.
    std::vector<CapturedTransfer> withControl = descriptorRequests({{0x12}, {0x09, 0x02, 0x09, 0x00}}, 0);
    transfers.insert(transfers.end(), withControl.begin(), withControl.end());
    std::vector<CableCounts> cables = countCables(transfers);
    ASSERT_EQ(cables.size(), 2u);
    EXPECT_EQ(cables[0].cable, 0u);
    EXPECT_EQ(cables[0].packetsOut, 3u);
    EXPECT_EQ(cables[0].bytesOut, 3u + 3u + 2u);
    EXPECT_EQ(cables[1].packetsOut, 1u);
    EXPECT_EQ(cables[1].bytesOut, 2u); // program change
    EXPECT_EQ(cables[1].packetsIn, 2u);
    EXPECT_EQ(cables[1].bytesIn, 1u + 3u);
    uint64_t out;
    uint64_t in;
    countTransfers(transfers, out, in);
    // Two OUT transfers went in, but the cancelled one is left out.
    EXPECT_EQ(out, 1u);
    EXPECT_EQ(in, 1u);
}

TEST(WireCheck, FindsTheFirstSysExInterleavedOnItsCable) {
    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> transfers;
        const char* fault; // nullptr: clean
    };
    // Code 5 serves both a SysEx end of one byte and a one-byte system common message, so the data
    // byte decides: F7 closes the SysEx in the first case, F6 is a fault in the fifth. Positions
    // count from zero, with the byte offset taken within its transfer.
    const Case cases[] = {
        {"SysExAcrossTransfersWithRealTime",
         {{0x04, 0xF0, 0x7E, 0x7F, 0x0F, 0xF8, 0x00, 0x00}, {0x04, 0x09, 0x01, 0x02, 0x05, 0xF7, 0x00, 0x00}}, nullptr},
        {"OtherCableMayInterleave", {{0x04, 0xF0, 0x01, 0x02, 0x19, 0x90, 0x3C, 0x64, 0x06, 0x03, 0xF7, 0x00}}, nullptr},
        {"ShortSysExInOnePacket", {{0x06, 0xF0, 0xF7, 0x00, 0x09, 0x90, 0x3C, 0x64}}, nullptr},
        {"NoteInsideSysEx", {{0x04, 0xF0, 0x01, 0x02}, {0x09, 0x90, 0x3C, 0x64}}, "a message inside an open SysEx at transfer 1, byte 0, cable 0"},
        {"SystemCommonInsideSysEx", {{0x24, 0xF0, 0x01, 0x02, 0x25, 0xF6, 0x00, 0x00}}, "a message inside an open SysEx at transfer 0, byte 4, cable 2"},
        {"SysExInsideSysEx", {{0x04, 0xF0, 0x01, 0x02, 0x04, 0xF0, 0x03, 0x04}}, "a SysEx starts inside another"},
        {"ContinuationWithoutStart", {{0x07, 0x01, 0x02, 0xF7}}, "SysEx bytes with no SysEx open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CapturedTransfer> transfers;
        for (const std::vector<uint8_t>& bytes : c.transfers) {
            // Each inner list becomes its own transfer on one endpoint, so an open SysEx has to be
            // remembered from one transfer to the next.
            transfers.push_back(bulk(0x01, bytes));
        }
        std::optional<std::string> fault = firstInterleavedSysEx(transfers);
        if (c.fault == nullptr) {
            // The streamed text is evaluated only when the expectation fails, which is when fault
            // holds a value.
            EXPECT_FALSE(fault.has_value()) << *fault;
        } else {
            ASSERT_TRUE(fault.has_value());
            // A substring is enough, so a case may leave out the position.
            EXPECT_NE(fault->find(c.fault), std::string::npos) << *fault;
        }
    }
}

} // namespace
} // namespace txq7sim
