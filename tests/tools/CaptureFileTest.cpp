// The capture writers: a known set of transfers (the descriptor requests, a
// bulk OUT transfer of packets on three cables, a bulk IN transfer and a
// cancelled read) is written in both formats and decoded by tshark, which
// must show the USB-MIDI packets we wrote on the right endpoints; the file
// layout (record order, shared request ids, usbmon header fields) is checked
// on the bytes, and the bus's URB records map to transfers. tshark is installed by tools/install-deps; without it the
// decoding tests skip with a message.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <unistd.h>

#include "formats/CaptureFile.h"
#include "formats/FileBytes.h"
#include "machine/UrbCapture.h"
#include "report/RunOutputs.h"

namespace txq7sim {
namespace {

const std::string kDataDir = TXQ7_TEST_DATA_DIR;

DeviceDescriptors device2in3out() {
    DeviceDescriptors descriptors;
    std::string error;
    EXPECT_TRUE(loadDeviceFile(kDataDir + "/midi-2in-3out.desc", descriptors, error)) << error;
    return descriptors;
}

std::vector<CapturedTransfer> knownTransfers(const DeviceDescriptors& descriptors) {
    std::vector<CapturedTransfer> transfers = descriptorRequests(descriptors, 1000);
    CapturedTransfer out;
    out.submitNs = 2'000'000;
    out.completeNs = 2'500'000;
    out.endpoint = 0x02;
    out.bytes = {0x09, 0x90, 0x3C, 0x64, 0x19, 0x91, 0x40, 0x50, 0x2B, 0xB2, 0x07, 0x7F};
    out.requestedBytes = uint32_t(out.bytes.size());
    CapturedTransfer in;
    in.submitNs = 1'500'000;
    in.completeNs = 3'000'000;
    in.endpoint = 0x82;
    in.requestedBytes = 64;
    in.bytes = {0x08, 0x80, 0x3C, 0x00, 0x1F, 0xF8, 0x00, 0x00};
    CapturedTransfer cancelled = in;
    cancelled.submitNs = 3'000'001;
    cancelled.completeNs = 4'000'000;
    cancelled.status = TransferStatus::Cancelled;
    cancelled.bytes.clear();
    transfers.insert(transfers.end(), {out, in, cancelled});
    return transfers;
}

struct PipeCloser {
    void operator()(FILE* pPipe) const { pclose(pPipe); }
};

bool haveTshark() { return std::system("tshark --version >/dev/null 2>&1") == 0; }

// Runs tshark on the file and gives its output, one line per record.
std::string tsharkFields(const std::string& path, const std::string& fields) {
    std::string command = "tshark -r '" + path + "' -T fields -E separator=';' " + fields + " 2>/dev/null";
    std::unique_ptr<FILE, PipeCloser> pipe(popen(command.c_str(), "r"));
    std::string output;
    std::array<char, 4096> buffer;
    size_t got;
    while (pipe && (got = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0) {
        output.append(buffer.data(), got);
    }
    return output;
}

std::string writeTemp(const std::vector<uint8_t>& bytes, const char* name) {
    std::string path =
        (std::filesystem::temp_directory_path() / (std::to_string(getpid()) + "-" + name)).string();
    std::string error;
    EXPECT_TRUE(writeFileBytes(path, bytes, error)) << error;
    return path;
}

class CaptureDecodedByTshark : public testing::TestWithParam<CaptureFormat> {};

TEST_P(CaptureDecodedByTshark, ShowsTheMidiPacketsOnTheirEndpoints) {
    if (!haveTshark()) {
        GTEST_SKIP() << "tshark is not installed (tools/install-deps installs it)";
    }
    DeviceDescriptors descriptors = device2in3out();
    CaptureOptions options;
    options.format = GetParam();
    std::string path = writeTemp(buildCapture(knownTransfers(descriptors), options),
                                 GetParam() == CaptureFormat::Usbmon ? "txq7-usbmon.pcap" : "txq7-usbpcap.pcap");
    std::string output = tsharkFields(path, "-e usb.endpoint_address -e usbaudio.midi.cable_number "
                                            "-e usbaudio.midi.code_index -e usbaudio.midi.event");
    // Record order: device and configuration requests and answers, the IN
    // submit, the OUT submit with its packets, the OUT completion, the IN
    // completion with its packets, the cancelled read's submit and completion.
    const std::string expected =
        "0x80;;;\n0x80;;;\n0x80;;;\n0x80;;;\n"
        "0x82;;;\n"
        "0x02;0x00,0x01,0x02;0x09,0x09,0x0b;903c64,914050,b2077f\n"
        "0x02;;;\n"
        "0x82;0x00,0x01;0x08,0x0f;803c00,f8\n"
        "0x82;;;\n0x82;;;\n";
    EXPECT_EQ(output, expected) << output;
    std::filesystem::remove(path);
}

INSTANTIATE_TEST_SUITE_P(BothFormats, CaptureDecodedByTshark,
                         testing::Values(CaptureFormat::Usbmon, CaptureFormat::Usbpcap),
                         [](const testing::TestParamInfo<CaptureFormat>& info) {
                             return info.param == CaptureFormat::Usbmon ? "Usbmon" : "Usbpcap";
                         });

struct UsbmonView {
    uint64_t id;
    char type;
    uint8_t endpoint;
    int64_t timeNs;
    int32_t status;
    uint32_t length;
    uint32_t captured;
};

uint64_t little(const std::vector<uint8_t>& bytes, size_t at, uint32_t count) {
    uint64_t value = 0;
    for (uint32_t i = count; i-- > 0;) {
        value = value << 8 | bytes[at + i];
    }
    return value;
}

std::vector<UsbmonView> usbmonRecords(const std::vector<uint8_t>& file) {
    std::vector<UsbmonView> records;
    for (size_t at = 24; at + 16 <= file.size();) {
        int64_t timeNs = int64_t(little(file, at, 4)) * 1000000000 + int64_t(little(file, at + 4, 4));
        uint32_t length = uint32_t(little(file, at + 8, 4));
        size_t header = at + 16;
        records.push_back({little(file, header, 8), char(file[header + 8]), file[header + 10], timeNs,
                           int32_t(little(file, header + 28, 4)), uint32_t(little(file, header + 32, 4)),
                           uint32_t(little(file, header + 36, 4))});
        EXPECT_EQ(length, 64 + records.back().captured);
        at = header + length;
    }
    return records;
}

TEST(UsbmonCapture, RecordsAreInTimeOrderAndPairedByRequestId) {
    std::vector<uint8_t> file = buildCapture(knownTransfers(device2in3out()), CaptureOptions{});
    ASSERT_EQ(little(file, 20, 4), 220u); // link type
    std::vector<UsbmonView> records = usbmonRecords(file);
    ASSERT_EQ(records.size(), 10u);
    for (size_t i = 1; i < records.size(); ++i) {
        EXPECT_LE(records[i - 1].timeNs, records[i].timeNs);
    }
    // The IN read (submitted first) and the OUT transfer: submit and complete share an id.
    const UsbmonView& inSubmit = records[4];
    const UsbmonView& outSubmit = records[5];
    const UsbmonView& outComplete = records[6];
    const UsbmonView& inComplete = records[7];
    EXPECT_EQ(inSubmit.id, inComplete.id);
    EXPECT_EQ(outSubmit.id, outComplete.id);
    EXPECT_NE(inSubmit.id, outSubmit.id);
    EXPECT_EQ(inSubmit.type, 'S');
    EXPECT_EQ(inSubmit.status, -115); // in progress
    EXPECT_EQ(inSubmit.length, 64u);  // the buffer asked for, no data yet
    EXPECT_EQ(inSubmit.captured, 0u);
    EXPECT_EQ(outSubmit.captured, 12u); // OUT data rides in the submit
    EXPECT_EQ(outComplete.captured, 0u);
    EXPECT_EQ(outComplete.length, 12u);
    EXPECT_EQ(inComplete.captured, 8u); // IN data rides in the completion
    EXPECT_EQ(records[9].type, 'C');
    EXPECT_EQ(records[9].status, -2); // the cancelled read
    EXPECT_EQ(records[3].captured, device2in3out().config.size()); // the whole configuration set
}

TEST(UsbmonCapture, ATransferStillPendingHasOnlyItsSubmitRecord) {
    CapturedTransfer pending;
    pending.endpoint = 0x81;
    pending.requestedBytes = 64;
    pending.completeNs = -1;
    std::vector<UsbmonView> records = usbmonRecords(buildCapture(std::span(&pending, 1), CaptureOptions{}));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].type, 'S');
}

// Written as things happen, the capture is the file buildCapture makes of
// the same transfers, its times moved by the clock's offset.
TEST(CaptureStream, WrittenAsTransfersHappenItIsTheWholeFileAtItsClock) {
    std::vector<CapturedTransfer> transfers = knownTransfers(device2in3out());
    CaptureOptions options;
    options.clockOffsetNs = 1'766'700'000'000'000'000; // a time of day in 2025
    // Fed by the run's replay of the transfers, in the order things happened.
    class StreamListener final : public RunListener {
    public:
        explicit StreamListener(const CaptureOptions& options) : mStream(options) { mStream.start(bytes); }
        void transferSubmitted(uint64_t key, const CapturedTransfer& transfer) override {
            // The descriptor requests are answered at once: their completion alone writes both records.
            if (transfer.kind == TransferKind::Bulk) {
                mStream.submitted(key, transfer, bytes);
            }
        }
        void transferCompleted(uint64_t key, const CapturedTransfer& transfer) override {
            mStream.completed(key, transfer, bytes);
        }
        void eventsCaptured(std::span<const CapturedEvent>) override {}
        std::vector<uint8_t> bytes;

    private:
        CaptureStream mStream;
    } listener(options);
    replayRun(listener, transfers, {});
    const std::vector<uint8_t>& streamed = listener.bytes;
    std::vector<CapturedTransfer> inSubmitOrder = transfers;
    std::swap(inSubmitOrder[2], inSubmitOrder[3]); // the IN read was submitted before the OUT transfer
    EXPECT_EQ(streamed, buildCapture(inSubmitOrder, options));
    std::vector<UsbmonView> records = usbmonRecords(streamed);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].timeNs, options.clockOffsetNs + 1000);
}

TEST(UrbCapture, BusRecordsBecomeControlAndBulkTransfersWithTheirOutcomes) {
    sim::UrbRecord config;
    config.submitted100ns = 10;
    config.time100ns = 20;
    config.kind = sim::UsbRequestKind::ConfigDescriptor;
    config.in = true;
    config.requested = 9;
    config.bytes = {0x09, 0x02, 0x65, 0x00, 0x02, 0x01, 0x00, 0x80, 0x32};
    config.setup = {0x80, 0x06, 0x00, 0x02, 0x00, 0x00, 0x09, 0x00};
    sim::UrbRecord select;
    select.kind = sim::UsbRequestKind::SelectConfiguration;
    select.setup = {0x00, 0x09, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
    sim::UrbRecord read;
    read.kind = sim::UsbRequestKind::BulkIn;
    read.endpoint = 0x81;
    read.in = true;
    read.requested = 64;
    read.status = STATUS_CANCELLED;
    read.usbdStatus = USBD_STATUS_CANCELED;
    sim::UrbRecord write;
    write.kind = sim::UsbRequestKind::BulkOut;
    write.endpoint = 0x01;
    write.bytes = {0x09, 0x90, 0x3C, 0x64};
    write.status = STATUS_UNSUCCESSFUL;
    write.usbdStatus = USBD_STATUS_STALL_PID;
    std::vector<sim::UrbRecord> urbs = {config, select, read, write};
    std::vector<CapturedTransfer> transfers = capturedTransfers(urbs);
    ASSERT_EQ(transfers.size(), 4u);
    EXPECT_EQ(transfers[0].kind, TransferKind::Control);
    EXPECT_EQ(transfers[0].endpoint, 0x80);
    EXPECT_EQ(transfers[0].setup, config.setup);
    EXPECT_EQ(transfers[0].submitNs, 1000);
    EXPECT_EQ(transfers[0].completeNs, 2000);
    // The selection is the SET_CONFIGURATION request it became: host to device, no data.
    EXPECT_EQ(transfers[1].kind, TransferKind::Control);
    EXPECT_EQ(transfers[1].endpoint, 0x00);
    EXPECT_EQ(transfers[1].setup, select.setup);
    EXPECT_EQ(transfers[2].endpoint, 0x81);
    EXPECT_EQ(transfers[2].status, TransferStatus::Cancelled);
    EXPECT_EQ(transfers[3].status, TransferStatus::Stalled);
    EXPECT_EQ(transferStatus(STATUS_NO_SUCH_DEVICE, USBD_STATUS_SUCCESS), TransferStatus::DeviceGone);
    EXPECT_EQ(transferStatus(STATUS_UNSUCCESSFUL, USBD_STATUS_DEV_NOT_RESPONDING), TransferStatus::Error);
    EXPECT_EQ(transferStatus(STATUS_SUCCESS, USBD_STATUS_SUCCESS), TransferStatus::Success);
}

} // namespace
} // namespace txq7sim
