/*
 * Keeps timed events compactly: their bytes lie end to end in one buffer, an end offset marks
 * where each stops, and a run holds the time, port and track that neighbouring events share.
 * Events must be appended in time order; equal times are allowed. Reading an event by index finds
 * its run by binary search, then cuts its bytes out of the buffer.
 */
#include "commands/EventSchedule.h"

#include <algorithm>
#include <set>

#include "ToolAssert.h"

namespace txq7sim {

EventSchedule::EventSchedule(std::initializer_list<ScheduledEvent> events) {
    for (const ScheduledEvent& event : events) {
        add(event.timeNs, event.port, event.track, event.bytes);
    }
}

void EventSchedule::add(int64_t timeNs, uint32_t port, uint32_t track, std::span<const uint8_t> bytes) {
    TXQ7SIM_ASSERT(!bytes.empty());
    TXQ7SIM_ASSERT(mRuns.empty() || mRuns.back().timeNs <= timeNs);
    // Three events alike in time, port and track share a run with first 0; a fourth on another
    // port opens one with first 3.
    if (mRuns.empty() || mRuns.back().timeNs != timeNs || mRuns.back().port != port || mRuns.back().track != track) {
        mRuns.push_back({timeNs, port, track, mEnds.size()});
    }
    mBytes.insert(mBytes.end(), bytes.begin(), bytes.end());
    TXQ7SIM_ASSERT(mBytes.size() <= UINT32_MAX);
    mEnds.push_back(uint32_t(mBytes.size()));
}

void EventSchedule::addStream(int64_t timeNs, uint32_t port, std::vector<uint8_t> stream,
                              std::span<const uint32_t> ends) {
    TXQ7SIM_ASSERT(!ends.empty() && ends.back() == stream.size());
    TXQ7SIM_ASSERT(mRuns.empty() || mRuns.back().timeNs <= timeNs);
    const uint64_t base = mBytes.size();
    TXQ7SIM_ASSERT(base + stream.size() <= UINT32_MAX);
    if (mBytes.empty()) {
        mBytes = std::move(stream); // no copy of a long stream
    } else {
        mBytes.insert(mBytes.end(), stream.begin(), stream.end());
    }
    mRuns.push_back({timeNs, port, 0, mEnds.size()});
    mEnds.reserve(mEnds.size() + ends.size());
    uint32_t last = 0;
    for (uint32_t end : ends) {
        // Ends count from the stream's start and must rise strictly, so no event is empty.
        TXQ7SIM_ASSERT(end > last);
        mEnds.push_back(uint32_t(base + end));
        last = end;
    }
}

size_t EventSchedule::runOf(size_t n) const {
    TXQ7SIM_ASSERT(n < mEnds.size());
    // With runs starting at 0 and 3, n = 2 stops at the second, so the one before it holds the
    // event.
    auto after = std::upper_bound(mRuns.begin(), mRuns.end(), n, [](size_t index, const Run& run) {
        return index < run.first;
    });
    return size_t(after - mRuns.begin()) - 1;
}

ScheduledEventView EventSchedule::operator[](size_t n) const {
    const Run& run = mRuns[runOf(n)];
    const uint32_t begin = n == 0 ? 0 : mEnds[n - 1];
    // The span points into mBytes, so a later append may invalidate it.
    return {run.timeNs, run.port, run.track, std::span<const uint8_t>(mBytes.data() + begin, mEnds[n] - begin)};
}

std::vector<uint32_t> EventSchedule::ports() const {
    // The set drops repeats and yields ascending ports.
    std::set<uint32_t> used;
    for (const Run& run : mRuns) {
        used.insert(run.port);
    }
    return {used.begin(), used.end()};
}

} // namespace txq7sim
