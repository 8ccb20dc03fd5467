// Event times of a Standard MIDI File: ticks become nanoseconds through the
// tempo map (tempo events of every track, in tick order) or, for SMPTE
// divisions, through the fixed frame rate.
#include <algorithm>

#include "ToolLimits.h"
#include "formats/Smf.h"

namespace txq7sim {

namespace {

inline constexpr uint32_t kDefaultTempoUs = 500000; // 120 beats per minute

struct TempoChange {
    uint64_t tick;
    uint32_t tempoUs; // microseconds per quarter note
};

// Converts ticks to nanoseconds for one division. The products are taken in
// 128 bits: 2^48 ticks times 2^24 microseconds times 1000 fit easily.
class TickClock {
public:
    bool init(const Smf& smf, std::string& error) {
        if (smf.division & 0x8000) {
            int frames = -int(int8_t(smf.division >> 8));
            uint32_t ticksPerFrame = smf.division & 0xFF;
            if ((frames != 24 && frames != 25 && frames != 29 && frames != 30) || ticksPerFrame == 0) {
                error = "SMPTE division with " + std::to_string(frames) + " frames and " +
                        std::to_string(ticksPerFrame) + " ticks per frame";
                return false;
            }
            // 29 stands for the drop-frame rate 30000/1001 frames per second.
            mSmpteNsNumerator = frames == 29 ? 1001ull * 1000000000ull : 1000000000ull;
            mSmpteNsDenominator = frames == 29 ? 30000ull * ticksPerFrame : uint64_t(frames) * ticksPerFrame;
            return true;
        }
        if (smf.division == 0) {
            error = "division of 0 ticks per quarter note";
            return false;
        }
        mTicksPerQuarter = smf.division;
        collectTempo(smf);
        return true;
    }

    unsigned __int128 ns(uint64_t tick) const {
        if (mTicksPerQuarter == 0) {
            return (unsigned __int128)tick * mSmpteNsNumerator / mSmpteNsDenominator;
        }
        // The last change at or before tick; the first entry is at tick 0.
        auto next = std::upper_bound(mChanges.begin(), mChanges.end(), tick,
                                     [](uint64_t t, const TempoChange& c) { return t < c.tick; });
        size_t index = size_t(next - mChanges.begin()) - 1;
        return mStartNs[index] + usTicks(tick - mChanges[index].tick, mChanges[index].tempoUs);
    }

private:
    unsigned __int128 usTicks(uint64_t ticks, uint32_t tempoUs) const {
        return (unsigned __int128)ticks * tempoUs * 1000 / mTicksPerQuarter;
    }

    void collectTempo(const Smf& smf) {
        mChanges.push_back({0, kDefaultTempoUs});
        std::vector<TempoChange> found;
        for (const SmfTrack& track : smf.tracks) {
            for (const SmfEvent& event : track.events) {
                if (event.kind == SmfEventKind::Meta && event.metaType == kMetaTempo && event.bytes.size() == 3) {
                    uint32_t tempoUs = uint32_t(event.bytes[0]) << 16 | uint32_t(event.bytes[1]) << 8 | event.bytes[2];
                    found.push_back({event.tick, tempoUs});
                }
            }
        }
        // Stable, so that of two changes at one tick the later track's wins.
        std::stable_sort(found.begin(), found.end(),
                         [](const TempoChange& a, const TempoChange& b) { return a.tick < b.tick; });
        for (const TempoChange& change : found) {
            if (change.tick == mChanges.back().tick) {
                mChanges.back().tempoUs = change.tempoUs;
            } else {
                mChanges.push_back(change);
            }
        }
        mStartNs.push_back(0);
        for (size_t i = 1; i < mChanges.size(); ++i) {
            mStartNs.push_back(mStartNs[i - 1] +
                               usTicks(mChanges[i].tick - mChanges[i - 1].tick, mChanges[i - 1].tempoUs));
        }
    }

    uint32_t mTicksPerQuarter = 0;
    uint64_t mSmpteNsNumerator = 0;
    uint64_t mSmpteNsDenominator = 1;
    std::vector<TempoChange> mChanges;
    std::vector<unsigned __int128> mStartNs;
};

} // namespace

bool assignTimes(Smf& smf, std::string& error) {
    TickClock clock;
    if (!clock.init(smf, error)) {
        return false;
    }
    for (SmfTrack& track : smf.tracks) {
        for (SmfEvent& event : track.events) {
            unsigned __int128 ns = clock.ns(event.tick);
            if (ns > (unsigned __int128)kSongNsMax) {
                error = "the song lasts longer than 24 hours";
                return false;
            }
            event.timeNs = int64_t(ns);
        }
    }
    return true;
}

} // namespace txq7sim
