// The soak's capture checks on their own, on bus records made by hand: what
// a capture decoder makes of plain packets, a capture stream against the
// reads the driver was handed (a packet twice, out of order or missing with
// no fault to explain it fails; the reads a fault or the close accounts for
// may be missing), and the reads against the bytes the OUT transfers looped
// back (skipped or altered bytes pass only with the fault that does that).
#include "soak/SoakCapture.h"

#include "midi/Limits.h"

#include <gtest/gtest.h>

namespace txq7sim {
namespace {

using P = std::array<uint8_t, 4>;
using Bytes = std::vector<uint8_t>;

Bytes bytesOf(std::initializer_list<P> packets) {
    Bytes bytes;
    for (const P& packet : packets) {
        bytes.insert(bytes.end(), packet.begin(), packet.end());
    }
    return bytes;
}

// A bus record of one bulk transfer: id and time in submission order unless given.
sim::UrbRecord transfer(sim::UsbRequestKind kind, uint64_t id, uint64_t time100ns, Bytes bytes,
                        NTSTATUS status = STATUS_SUCCESS) {
    sim::UrbRecord record;
    record.id = id;
    record.kind = kind;
    record.time100ns = time100ns;
    record.bytes = std::move(bytes);
    record.status = status;
    record.in = kind == sim::UsbRequestKind::BulkIn;
    return record;
}

sim::UrbRecord read(uint64_t id, uint64_t time100ns, Bytes bytes, NTSTATUS status = STATUS_SUCCESS) {
    return transfer(sim::UsbRequestKind::BulkIn, id, time100ns, std::move(bytes), status);
}

sim::UrbRecord write(uint64_t id, uint64_t time100ns, Bytes bytes, NTSTATUS status = STATUS_SUCCESS) {
    return transfer(sim::UsbRequestKind::BulkOut, id, time100ns, std::move(bytes), status);
}

sim::CapturedEvent event(Bytes bytes, uint16_t group) {
    sim::CapturedEvent captured;
    captured.bytes = std::move(bytes);
    captured.channelGroup = group;
    return captured;
}

const P kNoteA{0x09, 0x90, 0x3C, 0x40};
const P kNoteB{0x09, 0x91, 0x3E, 0x41};
const P kNoteC{0x08, 0x82, 0x3C, 0x00};
const P kOtherCable{0x19, 0x95, 0x10, 0x20};
const sim::CapturedEvent kEventA = event({0x90, 0x3C, 0x40}, 0);
const sim::CapturedEvent kEventB = event({0x91, 0x3E, 0x41}, 1);
const sim::CapturedEvent kEventC = event({0x82, 0x3C, 0x00}, 2);

TEST(SoakCapture, PlainPacketsDecodeOneByOneAndTheByteParserGivesNoVerdict) {
    struct Case {
        const char* what;
        std::vector<P> packets;
        std::optional<std::vector<ExpectedEvent>> expected;
    };
    const Case cases[] = {
        {"channel messages take their channel as group",
         {P{0x09, 0x93, 0x3C, 0x40}, P{0x0C, 0xC5, 0x07, 0x00}},
         std::vector<ExpectedEvent>{{{0x93, 0x3C, 0x40}, 3}, {{0xC5, 0x07}, 5}}},
        {"reserved codes give nothing", {P{0x00, 0x12, 0x34, 0x56}, P{0x01, 0x12, 0x34, 0x56}, kNoteA},
         std::vector<ExpectedEvent>{{{0x90, 0x3C, 0x40}, 0}}},
        {"a packet SysEx ended by a single F7",
         {P{0x04, 0xF0, 0x7E, 0x7F}, P{0x04, 0x01, 0x02, 0x03}, P{0x05, 0xF7, 0x00, 0x00}},
         std::vector<ExpectedEvent>{{{0xF0, 0x7E, 0x7F}, 0}, {{0x01, 0x02, 0x03}, 1}, {{0xF7}, 0}}},
        {"a note and a real-time byte inside a SysEx come in their place",
         {P{0x04, 0xF0, 0x01, 0x02}, kNoteA, P{0x0F, 0xF8, 0, 0}, P{0x05, 0xF7, 0, 0}},
         std::vector<ExpectedEvent>{{{0xF0, 0x01, 0x02}, 0}, {{0x90, 0x3C, 0x40}, 0}, {{0xF8}, 0}, {{0xF7}, 0}}},
        {"an F7 with no SysEx open, F9 and FD give nothing",
         {P{0x05, 0xF7, 0, 0}, P{0x0F, 0xF9, 0, 0}, P{0x0F, 0xFD, 0, 0}, P{0x07, 0xF0, 0x01, 0xF7}},
         std::vector<ExpectedEvent>{{{0xF0, 0x01, 0xF7}, 0}}},
        {"a single data byte needs the byte parser", {kNoteA, P{0x0F, 0x3C, 0, 0}}, std::nullopt},
        {"a single status byte outside a SysEx needs it too", {P{0x0F, 0x90, 0, 0}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decodePlainPackets(c.packets), c.expected);
    }
}

TEST(SoakCapture, StreamGetsExactlyTheDeliveredReadsOfItsCable) {
    // Read 2 was submitted after read 1 and answered first: the driver
    // delivers by submission. A failed read and the odd bytes, high cables
    // and other cables of the rest are not the stream's.
    const std::vector<sim::UrbRecord> urbs = {
        read(2, 20, bytesOf({kNoteB})),
        read(1, 30, bytesOf({kNoteA, kOtherCable})),
        read(3, 40, bytesOf({kNoteC}), STATUS_UNSUCCESSFUL),
        read(4, 50, [] { Bytes b = bytesOf({P{0x89, 0x90, 0x3C, 0x40}, kNoteC}); b.push_back(0x09); return b; }()),
        read(5, 900, bytesOf({kNoteA})), // answered after the stream closed
    };
    struct Case {
        const char* what;
        std::vector<sim::CapturedEvent> received;
        FaultHits hits;
        bool allocatorRefused;
        CaptureVerdict verdict;
    };
    const Case cases[] = {
        {"all of it, in submission order", {kEventA, kEventB, kEventC}, {}, false, CaptureVerdict::Match},
        {"in the order answered", {kEventB, kEventA, kEventC}, {}, false, CaptureVerdict::Mismatch},
        {"a packet twice", {kEventA, kEventB, kEventB, kEventC}, {}, false, CaptureVerdict::Mismatch},
        {"one missing, no fault", {kEventA, kEventC}, {}, false, CaptureVerdict::Mismatch},
        {"the last missing, no fault", {kEventA, kEventB}, {}, false, CaptureVerdict::Mismatch},
        {"one that came after the close", {kEventA, kEventB, kEventC, kEventA}, {}, false, CaptureVerdict::Mismatch},
        {"cut at a read behind one held at the bus", {kEventA}, {{"BulkIn.NeverComplete", 1}}, false,
         CaptureVerdict::Match},
        {"held, but one missing inside", {kEventA, kEventC}, {{"BulkIn.NeverComplete", 1}}, false,
         CaptureVerdict::Mismatch},
        {"the allocator refused one", {kEventA, kEventC}, {}, true, CaptureVerdict::Match},
        {"the allocator refused, and two swapped", {kEventB, kEventA}, {}, true, CaptureVerdict::Mismatch},
        {"the allocator refused, and one twice", {kEventA, kEventA}, {}, true, CaptureVerdict::Mismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CaptureStreamView stream{1, 100, 110, c.allocatorRefused, true, c.received};
        const CaptureCheck check = checkCaptureStream(urbs, c.hits, stream);
        EXPECT_EQ(check.verdict, c.verdict) << check.mismatch;
        EXPECT_EQ(check.mismatch.empty(), c.verdict != CaptureVerdict::Mismatch);
    }
}

TEST(SoakCapture, ReadAnsweredWhileTheStreamClosedMayOrMayNotHaveReachedIt) {
    const std::vector<sim::UrbRecord> urbs = {read(1, 10, bytesOf({kNoteA})), read(2, 105, bytesOf({kNoteB}))};
    for (const auto& received : {std::vector{kEventA}, std::vector{kEventA, kEventB}}) {
        const CaptureCheck check = checkCaptureStream(urbs, {}, {1, 100, 110, false, true, received});
        EXPECT_EQ(check.verdict, CaptureVerdict::Match) << check.mismatch;
    }
    EXPECT_EQ(checkCaptureStream(urbs, {}, {1, 100, 110, false, true, {}}).verdict, CaptureVerdict::Mismatch);
    // A stream without a service group is called only when the port likes.
    EXPECT_EQ(checkCaptureStream(urbs, {}, {1, 100, 110, false, false, {}}).verdict, CaptureVerdict::Match);
    // Packets the decoder would parse byte by byte give no verdict.
    const std::vector<sim::UrbRecord> bytewise = {read(1, 10, bytesOf({P{0x0F, 0x90, 0, 0}}))};
    EXPECT_EQ(checkCaptureStream(bytewise, {}, {1, 100, 110, false, true, {}}).verdict, CaptureVerdict::NoVerdict);
}

TEST(SoakCapture, ReadsTakeTheLoopedBackBytesInOrderWithOnlyTheFaultsThatFiredBetween) {
    const Bytes sent = bytesOf({kNoteA, kNoteB, kNoteC, kOtherCable});
    auto slice = [&](size_t from, size_t to) { return Bytes(sent.begin() + long(from), sent.begin() + long(to)); };
    Bytes high = slice(4, 12);
    high[0] |= 0x80;
    high[4] |= 0x80;
    // The IN pipe stalls and is reset, `resets` times; then it stalls again
    // when `stallLast`, and the driver gives it up past its bound.
    auto stalls = [](uint32_t resets, bool stallLast) {
        std::vector<sim::UrbRecord> records;
        uint64_t id = 100;
        auto stall = [&] {
            sim::UrbRecord record = read(id++, 40, {}, STATUS_UNSUCCESSFUL);
            record.usbdStatus = USBD_STATUS_STALL_PID;
            records.push_back(record);
        };
        for (uint32_t n = 0; n < resets; ++n) {
            stall();
            sim::UrbRecord reset = transfer(sim::UsbRequestKind::ResetPipe, id++, 41, {});
            reset.endpoint = 0x81;
            reset.in = false;
            records.push_back(reset);
        }
        if (stallLast) {
            stall();
        }
        return records;
    };
    std::vector<sim::UrbRecord> goodReadBetween = stalls(kStallResetsMax, false);
    goodReadBetween.push_back(read(200, 42, {}));
    goodReadBetween.push_back(stalls(0, true).front());
    struct Case {
        const char* what;
        std::vector<Bytes> reads;
        FaultHits hits;
        bool passes;
        std::vector<sim::UrbRecord> after{}; // records after the reads
    };
    const Case cases[] = {
        {"whole packets", {slice(0, 8), slice(8, 16)}, {}, true},
        {"cut inside packets by short reads", {slice(0, 5), slice(5, 14), slice(14, 16)}, {}, true},
        {"a packet twice", {slice(0, 8), slice(4, 16)}, {}, false},
        {"out of order", {slice(4, 8), slice(0, 4), slice(8, 16)}, {}, false},
        {"bytes dropped, odd length fired", {slice(0, 6), slice(8, 16)}, {{"BulkIn.OddLength", 1}}, true},
        {"bytes dropped, no fault", {slice(0, 6), slice(8, 16)}, {}, false},
        {"two drops, odd length fired once", {slice(0, 6), slice(8, 15)}, {{"BulkIn.OddLength", 1}}, false},
        {"cables moved up, high cables fired", {slice(0, 4), high, slice(12, 16)}, {{"BulkIn.HighCables", 1}}, true},
        {"cables moved up, no fault", {slice(0, 4), high, slice(12, 16)}, {}, false},
        {"the rest never read", {slice(0, 8)}, {}, false},
        {"the rest never read, a read held", {slice(0, 8)}, {{"BulkIn.IgnoreCancel", 1}}, true},
        {"the rest never read, unplugged", {slice(0, 8)}, {{"BulkOut.Unplug", 1}}, true},
        {"the rest never read, the IN pipe stalled past its resets", {slice(0, 8)}, {{"BulkIn.Stall", 4}}, true,
         stalls(kStallResetsMax, true)},
        {"the rest never read, IN stalls within the resets", {slice(0, 8)}, {{"BulkIn.Stall", 3}}, false,
         stalls(kStallResetsMax, false)},
        {"the rest never read, a good read between the stalls", {slice(0, 8)}, {{"BulkIn.Stall", 4}}, false,
         goodReadBetween},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<sim::UrbRecord> urbs = {write(1, 10, slice(0, 12)), write(3, 40, slice(12, 16)),
                                            write(5, 50, bytesOf({kNoteA}), STATUS_UNSUCCESSFUL)};
        uint64_t id = 10;
        for (const Bytes& bytes : c.reads) {
            urbs.push_back(read(id, 20 + id, bytes));
            ++id;
        }
        urbs.insert(urbs.end(), c.after.begin(), c.after.end());
        // A failed read took nothing; what came after the run settled is not looked at.
        urbs.push_back(read(id, 60, {}, STATUS_UNSUCCESSFUL));
        urbs.push_back(read(id + 1, 500, bytesOf({kNoteB})));
        const std::optional<std::string> wrong = checkLoopbackWire(urbs, c.hits, 100);
        EXPECT_EQ(!wrong.has_value(), c.passes) << wrong.value_or("");
    }
}

} // namespace
} // namespace txq7sim
