/*
 * Turns the stream of transfers and captured events into output files and running counts.
 * Transfers go through the capture stream into a pending buffer and on to the capture file, and
 * completed ones are also added to the wire counts. Events go through one assembler per port, and
 * the finished messages reach the counts, the event lines, the recorded song and the monitor
 * together. One mutex guards this state, as the calls come from different threads. The port count
 * must be set before events arrive, and close() comes last, since it flushes the assemblers and
 * writes the recorded song.
 */
#include "report/RunOutputs.h"

#include <algorithm>
#include <filesystem>

#include "report/WireCheck.h"

namespace txq7sim {

RunOutputWriter::RunOutputWriter(const RunOutputs& outputs, const DeviceDescriptors& device, int64_t clockOffsetNs)
    : mOutputs(outputs), mCapture([&] {
          // Built in a lambda because mCapture takes its options when it is constructed, in the
          // initialiser list.
          CaptureOptions options;
          options.format = outputs.pcapFormat;
          options.clockOffsetNs = clockOffsetNs;
          return options;
      }()) {
    // No lock is taken in the constructor: no other thread can have the object yet.
    mPcap.open(outputs.pcapPath);
    mEvents.open(outputs.eventsPath);
    if (mPcap.isOpen()) {
        mCapture.start(mPending);
        // The complement makes the keys run down from the top of the 64-bit range (2^64 - 1, 2^64
        // - 2, ...), away from numbers that count up from 1 as in replayRun().
        uint64_t key = 0;
        for (const CapturedTransfer& request : descriptorRequests(device, 0)) {
            // Keys of their own: the machine's numbers start above 0.
            mCapture.completed(~key++, request, mPending);
        }
        mPcap.write(mPending);
        mPending.clear();
    }
}

// Starts the per-port state afresh: a second call would drop open messages, received counts and
// the song so far, but not the wire counts.
void RunOutputWriter::setPortCount(uint32_t portCount) {
    std::lock_guard<std::mutex> lock(mMutex);
    mPortCount = portCount;
    mAssemblers.assign(portCount, MessageAssembler{});
    mReceived.assign(portCount, 0);
    if (!mOutputs.recordPath.empty()) {
        mpRecord = std::make_unique<RecordedSong>(portCount);
    }
}

// Only the capture needs the submit; the counts wait for the completion, so a transfer that does
// not complete is not counted.
void RunOutputWriter::transferSubmitted(uint64_t key, const CapturedTransfer& transfer) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mPcap.isOpen()) {
        mCapture.submitted(key, transfer, mPending);
        mPcap.write(mPending);
        mPending.clear();
    }
}

void RunOutputWriter::transferCompleted(uint64_t key, const CapturedTransfer& transfer) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mPcap.isOpen()) {
        mCapture.completed(key, transfer, mPending);
        mPcap.write(mPending);
        mPending.clear();
    }
    // The counting functions take a span, so the one transfer is passed as a span of length 1.
    // This runs with or without a capture file, as the report needs the counts either way.
    for (const CableCounts& counts : countCables(std::span(&transfer, 1))) {
        CableCounts& total = mCables[counts.cable];
        // A cable's first packet creates its map entry, which does not know its number until it is
        // set here.
        total.cable = counts.cable;
        total.packetsOut += counts.packetsOut;
        total.bytesOut += counts.bytesOut;
        total.packetsIn += counts.packetsIn;
        total.bytesIn += counts.bytesIn;
    }
    uint64_t out = 0;
    uint64_t in = 0;
    countTransfers(std::span(&transfer, 1), out, in);
    mTransfersOut += out;
    mTransfersIn += in;
}

void RunOutputWriter::eventsCaptured(std::span<const CapturedEvent> events) {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<CapturedEvent> messages;
    for (const CapturedEvent& event : events) {
        // Ports count from 1 and the vectors from 0. An event outside 1..mPortCount is dropped,
        // and so is every event while the count is still 0.
        if (event.port >= 1 && event.port <= mPortCount) {
            mAssemblers[event.port - 1].add(event, messages);
        }
    }
    writeMessages(messages);
}

// The caller must hold mMutex; locking it again here would be undefined, as std::mutex is not
// recursive. Each message's port must lie in 1..mPortCount, since it indexes mReceived unchecked.
void RunOutputWriter::writeMessages(const std::vector<CapturedEvent>& messages) {
    for (const CapturedEvent& message : messages) {
        ++mReceived[message.port - 1];
        if (mEvents.isOpen()) {
            mEvents.write(formatEventLine(message));
        }
        if (mpRecord) {
            mpRecord->add(message);
        }
        if (mpMonitor != nullptr) {
            std::fprintf(mpMonitor, "%s\n", formatMonitorLine(message).c_str());
        }
    }
    if (mpMonitor != nullptr && !messages.empty()) {
        std::fflush(mpMonitor); // a live monitor is read as it goes, even through a pipe
    }
}

// Takes no lock because it reads only mOutputs, which does not change after construction. With no
// path given it succeeds and leaves error as it was.
bool RunOutputWriter::writeReportJson(const std::string& json, std::string& error) const {
    if (mOutputs.reportJsonPath.empty()) {
        return true;
    }
    return writeFileBytes(mOutputs.reportJsonPath, std::vector<uint8_t>(json.begin(), json.end()), error);
}

bool RunOutputWriter::close(std::string& error) {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<CapturedEvent> messages;
    // Must come before the files are closed, so that a message still open at the end reaches the
    // event lines, the song and the counts.
    for (MessageAssembler& assembler : mAssemblers) {
        assembler.flush(messages);
    }
    writeMessages(messages);
    std::string pcapError;
    std::string eventsError;
    // Both files are closed before either result is looked at, so a failure of the first does not
    // leave the second open.
    const bool pcap = mPcap.close(pcapError);
    const bool lines = mEvents.close(eventsError);
    std::string recordError;
    bool record = true;
    if (!mOutputs.recordPath.empty()) {
        // Stands in when setPortCount() was not called: the file asked for is then still written,
        // from a song of no ports.
        const RecordedSong empty(0);
        record = writeFileBytes(mOutputs.recordPath, (mpRecord ? *mpRecord : empty).file(), recordError);
    }
    // One error is passed on, in the order capture, recorded file, event lines.
    error = !pcap ? pcapError : !record ? recordError : eventsError;
    return pcap && record && lines;
}

void RunOutputWriter::discard() {
    std::lock_guard<std::mutex> lock(mMutex);
    std::string ignored;
    // Only files that were opened are removed, so a file already at a path that could not be
    // opened is left alone. The recorded file needs nothing here, as close() is what writes it.
    for (auto [pFile, pPath] : {std::pair{&mPcap, &mOutputs.pcapPath}, std::pair{&mEvents, &mOutputs.eventsPath}}) {
        if (pFile->isOpen()) {
            pFile->close(ignored);
            std::error_code code;
            // The overload with an error code does not throw when the removal fails; the result is
            // ignored.
            std::filesystem::remove(*pPath, code);
        }
    }
}

std::vector<uint64_t> RunOutputWriter::messagesReceived() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mReceived;
}

// Replaces the report's cables rather than adding to them, so it can be called repeatedly. The map
// yields them in ascending cable number.
void RunOutputWriter::summariseWire(RunReport& report) const {
    std::lock_guard<std::mutex> lock(mMutex);
    report.cables.clear();
    for (const auto& [cable, counts] : mCables) {
        report.cables.push_back(counts);
    }
    report.transfersOut = mTransfersOut;
    report.transfersIn = mTransfersIn;
}

void replayRun(RunListener& listener, std::span<const CapturedTransfer> transfers,
               std::span<const CapturedEvent> captured) {
    // A submit or a completion, with the index of its transfer. Transfers of 0 to 50 ns and of 10
    // ns without completion give submit 0, submit 1, complete 0, with the keys 1, 2, 1.
    struct Step {
        int64_t timeNs;
        size_t transfer;
        bool complete;
    };
    std::vector<Step> steps;
    for (size_t n = 0; n < transfers.size(); ++n) {
        steps.push_back({transfers[n].submitNs, n, false});
        // A negative time marks a transfer that did not complete; it gets a submit only.
        if (transfers[n].completeNs >= 0) {
            steps.push_back({transfers[n].completeNs, n, true});
        }
    }
    // Stable: a transfer's submit stays before its completion at the same time.
    std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.timeNs < b.timeNs; });
    for (const Step& step : steps) {
        if (step.complete) {
            listener.transferCompleted(step.transfer + 1, transfers[step.transfer]);
        } else {
            listener.transferSubmitted(step.transfer + 1, transfers[step.transfer]);
        }
    }
    // Sorted in a copy, as the span is read-only. Events of equal time keep their order, on which
    // the bytes of a message split over several events depend.
    std::vector<CapturedEvent> events(captured.begin(), captured.end());
    std::stable_sort(events.begin(), events.end(),
                     [](const CapturedEvent& a, const CapturedEvent& b) { return a.timeNs < b.timeNs; });
    listener.eventsCaptured(events);
}

std::vector<uint64_t> messagesSent(const EventSchedule& events, size_t sent, uint32_t portCount) {
    // One counter per port, so that interleaved events of different ports do not run into one
    // message.
    std::vector<MessageCounter> counters(portCount);
    // A sent count beyond the schedule's end is cut to its length.
    for (size_t n = 0; n < std::min(sent, events.size()); ++n) {
        const ScheduledEventView event = events[n];
        if (event.port >= 1 && event.port <= portCount) {
            counters[event.port - 1].add(event.bytes);
        }
    }
    std::vector<uint64_t> counts;
    for (const MessageCounter& counter : counters) {
        counts.push_back(counter.messages());
    }
    return counts;
}

} // namespace txq7sim
