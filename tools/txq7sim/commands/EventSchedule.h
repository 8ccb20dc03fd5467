// The events a play run sends, kept compactly: a long raw stream holds
// millions of two-byte messages, so the events share one byte buffer and
// consecutive events of one time, port and track share one entry.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace txq7sim {

// One event to send: when, to which port (1-based), which bytes.
struct ScheduledEvent {
    int64_t timeNs = 0;
    uint32_t port = 1;
    uint32_t track = 0;
    std::vector<uint8_t> bytes;

    bool operator==(const ScheduledEvent&) const = default;
};

// An event of a schedule; its bytes stay valid while the schedule is unchanged.
struct ScheduledEventView {
    int64_t timeNs = 0;
    uint32_t port = 1;
    uint32_t track = 0;
    std::span<const uint8_t> bytes;

    std::vector<uint8_t> copyBytes() const { return {bytes.begin(), bytes.end()}; }
};

class EventSchedule {
public:
    EventSchedule() = default;
    EventSchedule(std::initializer_list<ScheduledEvent> events);

    // Appends an event of at least one byte; times must not go back.
    void add(int64_t timeNs, uint32_t port, uint32_t track, std::span<const uint8_t> bytes);
    // Appends a whole stream at once: its events end at the offsets in ends
    // (rising, the last one the stream's size), all at one time and port.
    void addStream(int64_t timeNs, uint32_t port, std::vector<uint8_t> stream, std::span<const uint32_t> ends);

    size_t size() const { return mEnds.size(); }
    bool empty() const { return mEnds.empty(); }
    ScheduledEventView operator[](size_t n) const;
    ScheduledEventView back() const { return (*this)[size() - 1]; }
    // The time of the n-th event, without finding its bytes.
    int64_t timeNs(size_t n) const { return mRuns[runOf(n)].timeNs; }

    class Iterator {
    public:
        Iterator(const EventSchedule& schedule, size_t n) : mpSchedule(&schedule), mN(n) {}
        ScheduledEventView operator*() const { return (*mpSchedule)[mN]; }
        Iterator& operator++() {
            ++mN;
            return *this;
        }
        bool operator==(const Iterator& other) const { return mN == other.mN; }

    private:
        const EventSchedule* mpSchedule;
        size_t mN;
    };
    Iterator begin() const { return {*this, 0}; }
    Iterator end() const { return {*this, size()}; }

    // The ports the events go to, each once, rising.
    std::vector<uint32_t> ports() const;

private:
    struct Run {
        int64_t timeNs;
        uint32_t port;
        uint32_t track;
        size_t first; // index of its first event
    };
    size_t runOf(size_t n) const;

    std::vector<uint8_t> mBytes;
    std::vector<uint32_t> mEnds; // end offset in mBytes of each event (inputs are far below 4 GiB)
    std::vector<Run> mRuns;
};

} // namespace txq7sim
