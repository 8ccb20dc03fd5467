/*
 * Turns the replay options of inject into the transfers and the device of an InjectPlan. The
 * options are checked first, before the capture is read, and that check sorts --match into a
 * VID:PID for the device file or a bus and address for the capture. The capture is then read, and
 * the chosen device's transfers and descriptors are moved into the plan. Putting those descriptors
 * in place as the plan's device is a separate last step, which has to follow the loading of the
 * device file or default.
 */
#include "commands/InjectReplay.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <filesystem>

#include "commands/CommandLine.h"
#include "formats/CaptureReader.h"
#include "formats/FileBytes.h"
#include "sim/usb/InputText.h"

namespace txq7sim {

namespace {

// The length is tested first, so index 4 and the range after it exist. 0582:0012 passes; 3:2 has
// three characters and is left for the decimal form.
bool isVidPid(const std::string& text) {
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    return text.size() == 9 && text[4] == ':' && std::all_of(text.begin(), text.begin() + 4, hex) &&
           std::all_of(text.begin() + 5, text.end(), hex);
}

// The same file by name, or, when it exists, by identity (a link, another
// spelling of the path).
bool sameFile(const std::string& a, const std::string& b) {
    std::error_code code;
    // With an error code, equivalent returns false instead of throwing. A pair it cannot compare,
    // such as two names of files not yet there, is decided by the resolved paths below.
    if (std::filesystem::equivalent(a, b, code)) {
        return true;
    }
    std::error_code codeA;
    std::error_code codeB;
    const std::filesystem::path pathA = std::filesystem::weakly_canonical(a, codeA);
    const std::filesystem::path pathB = std::filesystem::weakly_canonical(b, codeB);
    return !codeA && !codeB && pathA == pathB;
}

} // namespace

void defineReplayOptions(CLI::App& app, InjectOptions& options) {
    app.add_option("--pcap", options.replayFile,
                   "a capture file to replay (pcap or pcapng, usbmon or USBPcap, as --pcap-out and play --pcap "
                   "write it or Wireshark saves it): the device sends the completed bulk IN transfers of the "
                   "capture's MIDI device, each whole, with their spacing in time; without --device the device is "
                   "the captured one when the capture holds its descriptors")
        ->check(fileName());
    app.add_option("--match", options.deviceMatch,
                   "ADDRESS or BUS:ADDRESS in decimal (as the capture numbers them): the device of the --pcap "
                   "capture to replay, when it has bulk IN data of several; or VID:PID in hex (four digits each): "
                   "the device to take from an lsusb -v dump given with --device");
}

bool readInjectInputs(const InjectOptions& options, InjectMatch& match, std::string& error) {
    match = {};
    // --pcap once wrote the run's capture: a name given with --packets is
    // most likely meant as an output, and is neither read nor overwritten.
    if (!options.packetFile.empty() && !options.replayFile.empty()) {
        error = "--pcap reads a capture to replay and --pcap-out writes the run's capture; give --packets or "
                "--pcap, not both";
        return false;
    }
    if (options.packetFile.empty() && options.replayFile.empty()) {
        error = "--packets or --pcap is required";
        return false;
    }
    if (!options.replayFile.empty() && !options.pcapFile.empty() && sameFile(options.replayFile, options.pcapFile)) {
        error = "--pcap-out names the capture --pcap reads; write the run's capture to another file";
        return false;
    }
    if (options.deviceMatch.empty()) {
        return true;
    }
    // Tested before the decimal form, since digits alone fit both: 0582:0012 could also be read as
    // bus 582, address 12, and is taken as VID:PID.
    if (isVidPid(options.deviceMatch)) {
        match.dumpMatch = options.deviceMatch;
        return true;
    }
    uint16_t address = 0;
    if (!parseCaptureDevice(options.deviceMatch, match.bus, address)) {
        error = "--match " + sim::quotedInput(options.deviceMatch) +
                " is neither VID:PID in hex (four digits each, for example 0582:0012) nor ADDRESS or BUS:ADDRESS "
                "in decimal (address 1-127, for example 3:2)";
        return false;
    }
    // The form was checked above, so a malformed --match is reported as malformed even when --pcap
    // is missing too.
    if (options.replayFile.empty()) {
        error = "--match " + sim::quotedInput(options.deviceMatch) +
                " chooses a device of a capture to replay; give one with --pcap";
        return false;
    }
    match.address = address;
    return true;
}

bool prepareReplay(const InjectOptions& options, const InjectMatch& match, InjectPlan& plan, std::string& error) {
    std::vector<uint8_t> bytes;
    if (!readFileBytes(options.replayFile, bytes, error, kCaptureFileBytesMax)) {
        return false;
    }
    CaptureContents contents;
    ReplayChoice choice;
    std::string detail;
    // chooseReplay runs only when readCapture succeeded, and detail is reported for whichever
    // failed. Without --match, or with a VID:PID, bus and address arrive empty.
    if (!readCapture(bytes, contents, detail) || !chooseReplay(contents, match.bus, match.address, choice, detail)) {
        error = options.replayFile + ": " + detail;
        return false;
    }
    // The plan is touched only after both steps succeeded; choice is local, so its contents can be
    // moved out.
    plan.replay = true;
    plan.replayed = std::move(choice.transfers);
    plan.capturedDevice = std::move(choice.descriptors);
    return true;
}

void useCapturedDevice(const InjectOptions& options, InjectPlan& plan) {
    // capturedDevice is empty for a --packets run, which keeps the loaded device; an explicit
    // --device wins over the captured one.
    if (plan.capturedDevice && options.deviceFile.empty()) {
        plan.device = *plan.capturedDevice;
    }
}

} // namespace txq7sim
