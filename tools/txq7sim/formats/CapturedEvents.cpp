#include "formats/CapturedEvents.h"

#include <algorithm>
#include <cstdio>

#include "ToolAssert.h"

namespace txq7sim {

std::string formatEventLine(const CapturedEvent& event) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t byte : event.bytes) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 15];
    }
    char head[96];
    std::snprintf(head, sizeof head, "{\"port\": %u, \"t_ns\": %lld, \"group\": %u, \"bytes\": \"", event.port,
                  static_cast<long long>(event.timeNs), event.group);
    return head + hex + "\"}\n";
}

std::string formatEventLines(std::span<const CapturedEvent> events) {
    std::string text;
    for (const CapturedEvent& event : events) {
        text += formatEventLine(event);
    }
    return text;
}

namespace {

// Turns one port's events into track events, following SysEx across events.
class TrackRecorder {
public:
    explicit TrackRecorder(SmfTrack& track) : mTrack(track) {}

    void add(uint64_t tick, const std::vector<uint8_t>& bytes) {
        if (bytes.empty()) {
            return;
        }
        uint8_t first = bytes[0];
        SmfEventKind kind = SmfEventKind::Escape;
        if (first == 0xF0) {
            kind = SmfEventKind::SysEx;
            mSysExOpen = bytes.back() != 0xF7;
        } else if (first < 0x80 && mSysExOpen) {
            mSysExOpen = bytes.back() != 0xF7; // a continuation: an F7 event
        } else if (first >= 0x80 && first < 0xF0 && bytes.size() == 1 + channelDataBytes(first) &&
                   std::all_of(bytes.begin() + 1, bytes.end(), [](uint8_t b) { return b < 0x80; })) {
            kind = SmfEventKind::Channel;
        }
        mTrack.events.push_back({tick, 0, kind, 0, bytes});
    }

private:
    SmfTrack& mTrack;
    bool mSysExOpen = false;
};

} // namespace

Smf recordedSmf(std::span<const CapturedEvent> events, uint32_t portCount) {
    Smf smf;
    smf.format = 1;
    smf.division = kRecordTicksPerQuarter;
    smf.tracks.resize(portCount);
    std::vector<TrackRecorder> recorders;
    for (uint32_t port = 1; port <= portCount; ++port) {
        SmfTrack& track = smf.tracks[port - 1];
        std::string name = "Port " + std::to_string(port);
        track.events.push_back({0, 0, SmfEventKind::Meta, kMetaTrackName, {name.begin(), name.end()}});
        recorders.emplace_back(track);
    }
    smf.tracks[0].events.insert(smf.tracks[0].events.begin(),
                                {0, 0, SmfEventKind::Meta, kMetaTempo,
                                 {uint8_t(kRecordTempoUs >> 16), uint8_t(kRecordTempoUs >> 8), uint8_t(kRecordTempoUs)}});
    std::vector<CapturedEvent> sorted(events.begin(), events.end());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const CapturedEvent& a, const CapturedEvent& b) { return a.timeNs < b.timeNs; });
    for (const CapturedEvent& event : sorted) {
        TXQ7SIM_ASSERT(event.port >= 1 && event.port <= portCount);
        uint64_t tick = uint64_t(std::max<int64_t>(event.timeNs, 0) + kRecordTickNs / 2) / kRecordTickNs;
        recorders[event.port - 1].add(tick, event.bytes);
    }
    for (SmfTrack& track : smf.tracks) {
        track.events.push_back({track.events.back().tick, 0, SmfEventKind::Meta, kMetaEndOfTrack, {}});
    }
    return smf;
}

} // namespace txq7sim
