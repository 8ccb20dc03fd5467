// What a run records becomes, as the run goes, the files the options asked
// for (capture, recorded MIDI file, event lines) and the counts of its
// report: nothing of a long run is kept but the counts, the recorded file's
// encoded tracks and the pieces of a SysEx still open.
#pragma once

#include <map>
#include <memory>
#include <cstdio>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "commands/Commands.h"
#include "commands/EventSchedule.h"
#include "formats/CaptureFile.h"
#include "formats/CapturedEvents.h"
#include "formats/FileBytes.h"
#include "formats/MidiMessages.h"
#include "machine/SimulatedMachine.h"
#include "report/RunReport.h"

namespace txq7sim {

class RunOutputWriter final : public RunListener {
public:
    // Opens the outputs asked for. The capture starts with the enumeration's
    // descriptor requests at its time 0, so the dissector knows the device
    // before the driver's first transfer; clockOffsetNs is added to its times
    // (the wall clock at the run's time 0 in real time, else 0).
    RunOutputWriter(const RunOutputs& outputs, const DeviceDescriptors& device, int64_t clockOffsetNs);

    // The ports the driver installed (1..portCount), once known: the
    // recorded file has a track for each.
    void setPortCount(uint32_t portCount);

    void transferSubmitted(uint64_t key, const CapturedTransfer& transfer) override;
    void transferCompleted(uint64_t key, const CapturedTransfer& transfer) override;
    // Joins each port's events into messages and writes those.
    void eventsCaptured(std::span<const CapturedEvent> events) override;

    // Each message received also goes to out as a monitor line, as it comes.
    void monitorTo(FILE* out) { mpMonitor = out; }
    bool quiet() const { return mOutputs.quiet; }
    // Writes the JSON report to --report-json's file, if it was asked for.
    bool writeReportJson(const std::string& json, std::string& error) const;

    // Writes what is still open (a SysEx cut off by the end) and the
    // recorded file, and closes the files; false with the first error.
    bool close(std::string& error);
    // For a run that did not happen: closes and removes the files.
    void discard();

    // The report's counts so far: messages received per port, and the wire.
    std::vector<uint64_t> messagesReceived() const;
    void summariseWire(RunReport& report) const;

private:
    void writeMessages(const std::vector<CapturedEvent>& messages);

    mutable std::mutex mMutex; // transfers come from the bus, events from the run's thread
    RunOutputs mOutputs;
    FILE* mpMonitor = nullptr;
    OutputFile mPcap;
    OutputFile mEvents;
    CaptureStream mCapture;
    std::vector<uint8_t> mPending; // bytes of the capture on their way to its file
    uint32_t mPortCount = 0;
    std::vector<MessageAssembler> mAssemblers;
    std::unique_ptr<RecordedSong> mpRecord;
    std::vector<uint64_t> mReceived;
    std::map<uint32_t, CableCounts> mCables;
    uint64_t mTransfersOut = 0;
    uint64_t mTransfersIn = 0;
};

// Hands a machine's kept records to a listener as a streaming machine
// would: every submit and completion in time order, then the events.
void replayRun(RunListener& listener, std::span<const CapturedTransfer> transfers,
               std::span<const CapturedEvent> captured);

// The messages sent to each port (ports 1..portCount) in the first `sent`
// events of the schedule, counted as formats/MidiMessages.h counts them.
std::vector<uint64_t> messagesSent(const EventSchedule& events, size_t sent, uint32_t portCount);

} // namespace txq7sim
