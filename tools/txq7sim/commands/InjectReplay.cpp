#include "commands/InjectReplay.h"

#include <CLI/CLI.hpp>

#include "commands/CommandLine.h"
#include "formats/CaptureReader.h"
#include "formats/FileBytes.h"

namespace txq7sim {

void defineReplayOptions(CLI::App& app, InjectOptions& options, CLI::Option* pPackets) {
    CLI::Option* pReplay =
        app.add_option("--replay", options.replayFile,
                       "a capture file (pcap or pcapng, usbmon or USBPcap, as --pcap writes it or Wireshark saves "
                       "it): the device sends the completed bulk IN transfers of the capture's MIDI device, each "
                       "whole, with their spacing in time; without --device the device is the captured one when "
                       "the capture holds its descriptors")
            ->check(fileName())
            ->excludes(pPackets);
    app.add_option("--replay-device", options.replayDevice,
                   "BUS:ADDRESS or ADDRESS (decimal, as the capture numbers them): the device of the capture to "
                   "replay, when it has bulk IN data of several")
        ->needs(pReplay);
}

bool prepareReplay(const InjectOptions& options, InjectPlan& plan, std::string& error) {
    std::optional<uint16_t> bus;
    std::optional<uint16_t> address;
    if (!options.replayDevice.empty()) {
        uint16_t number = 0;
        if (!parseCaptureDevice(options.replayDevice, bus, number, error)) {
            return false;
        }
        address = number;
    }
    std::vector<uint8_t> bytes;
    if (!readFileBytes(options.replayFile, bytes, error, kCaptureFileBytesMax)) {
        return false;
    }
    CaptureContents contents;
    ReplayChoice choice;
    std::string detail;
    if (!readCapture(bytes, contents, detail) || !chooseReplay(contents, bus, address, choice, detail)) {
        error = options.replayFile + ": " + detail;
        return false;
    }
    plan.replay = true;
    plan.replayed = std::move(choice.transfers);
    plan.capturedDevice = std::move(choice.descriptors);
    return true;
}

void useCapturedDevice(const InjectOptions& options, InjectPlan& plan) {
    if (plan.capturedDevice && options.deviceFile.empty()) {
        plan.device = *plan.capturedDevice;
    }
}

} // namespace txq7sim
