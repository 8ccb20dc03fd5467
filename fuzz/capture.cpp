// Fuzzes the capture reader of inject --pcap with arbitrary files: it must
// end in the transfers of one device or one error line, never read outside
// the file or allocate beyond it. What it gives must hold together: times
// from 0 that never go back and stay within a day, endpoints that are IN
// endpoints, and a chosen device that is the one asked for. The first bytes
// also choose a device, as --match does.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ToolLimits.h"
#include "formats/CaptureReader.h"

namespace {

void check(const txq7sim::CaptureContents& contents, std::optional<uint16_t> bus, std::optional<uint16_t> address) {
    txq7sim::ReplayChoice choice;
    std::string error;
    if (!txq7sim::chooseReplay(contents, bus, address, choice, error)) {
        if (error.empty() || error.find('\n') != std::string::npos) {
            std::abort();
        }
        return;
    }
    if (choice.transfers.empty() || choice.transfers.front().atNs != 0 || choice.endpoints.empty() ||
        (address && choice.device.address != *address) || (bus && choice.device.bus != *bus)) {
        std::abort();
    }
    int64_t lastNs = 0;
    for (const txq7sim::TimedTransfer& transfer : choice.transfers) {
        if (transfer.atNs < lastNs || transfer.atNs > txq7sim::kSongNsMax) {
            std::abort();
        }
        lastNs = transfer.atNs;
    }
    for (uint8_t endpoint : choice.endpoints) {
        if ((endpoint & 0x80) == 0) {
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size) {
    txq7sim::CaptureContents contents;
    std::string error;
    if (!txq7sim::readCapture(std::span<const uint8_t>(pData, size), contents, error)) {
        if (error.empty() || error.find('\n') != std::string::npos) {
            std::abort();
        }
        return 0;
    }
    size_t held = 0;
    for (const txq7sim::CaptureRecord& record : contents.records) {
        held += record.data.size();
    }
    if (held > size) {
        std::abort();
    }
    check(contents, std::nullopt, std::nullopt);
    if (size >= 28) {
        // A device the file itself names, taken from its first record's spot.
        check(contents, std::nullopt, uint16_t(pData[size - 1]));
        check(contents, uint16_t(pData[size - 2] & 3), uint16_t(pData[size - 1] & 15));
    }
    return 0;
}
