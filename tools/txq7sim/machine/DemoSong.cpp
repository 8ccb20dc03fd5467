/*
 * Composes an eight-bar song in memory as a format 1 MIDI file: a tempo track, then melody, bass,
 * chords and drums. Each part computes its ticks from the bar number and, apart from the drums,
 * its keys from one shared chord progression. The parts add events in whatever order is handy, and
 * finishTrack then sorts them and adds the name and the end mark. Times are assigned last, once
 * all tracks are in place. The matching port map is built separately.
 */
#include "machine/DemoSong.h"

#include <algorithm>

#include "ToolAssert.h"

namespace txq7sim {

namespace {

// A bar is 4 * 480 = 1920 ticks and an eighth note 240. The parts below write 240 and other
// lengths as plain numbers, so a change here means changing those too.
inline constexpr uint16_t kTicksPerQuarter = 480;
inline constexpr uint32_t kBar = 4 * kTicksPerQuarter;
inline constexpr uint32_t kBars = 8;

// Chord roots of the progression, one per bar, with their triads.
struct Chord {
    // MIDI key numbers; the parts shift them by octaves, so they must leave room for 12 down and
    // 36 up within 0 to 127.
    uint8_t root;
    uint8_t third;
    uint8_t fifth;
};
constexpr Chord kProgression[kBars] = {
    {48, 52, 55}, {45, 48, 52}, {41, 45, 48}, {43, 47, 50}, // C  Am F  G
    {48, 52, 55}, {40, 43, 47}, {41, 45, 48}, {43, 47, 50}, // C  Em F  G
};

// Melody steps over the chord in eighth notes: an index into the chord tones
// an octave up (0 root, 1 third, 2 fifth, 3 the octave), or -1 for a rest.
constexpr int kMelodySteps[8] = {2, 3, 1, 2, 0, 1, -1, 2};

SmfEvent note(uint64_t tick, uint8_t status, uint8_t key, uint8_t velocity) {
    return {tick, 0, SmfEventKind::Channel, 0, {status, key, velocity}};
}

SmfEvent message(uint64_t tick, std::vector<uint8_t> bytes) {
    return {tick, 0, SmfEventKind::Channel, 0, std::move(bytes)};
}

// The length must be shorter than the gap to the next note on the same key and channel, or this
// note's end would cut off the next one.
void addNote(SmfTrack& track, uint64_t tick, uint32_t length, uint8_t channel, uint8_t key, uint8_t velocity) {
    track.events.push_back(note(tick, uint8_t(0x90 | channel), key, velocity));
    // A note-on of velocity 0 ends the note, so the writer can keep running status.
    track.events.push_back(note(tick + length, uint8_t(0x90 | channel), key, 0));
}

// Call it last, once a track's events are all added. The sort must be stable: events on the same
// tick keep the order they were added in, so a program change stays ahead of the first note.
void finishTrack(SmfTrack& track, const char* name) {
    std::stable_sort(track.events.begin(), track.events.end(),
                     [](const SmfEvent& a, const SmfEvent& b) { return a.tick < b.tick; });
    std::string text = name;
    // Inserted after the sort, so the name comes first even among other events at tick 0. It also
    // means the list is not empty when the next line reads the last tick for the end mark.
    track.events.insert(track.events.begin(), {0, 0, SmfEventKind::Meta, kMetaTrackName, {text.begin(), text.end()}});
    track.events.push_back({track.events.back().tick, 0, SmfEventKind::Meta, kMetaEndOfTrack, {}});
}

SmfTrack conductor() {
    SmfTrack track;
    // 120 beats per minute, then 132 from bar 5.
    track.events.push_back({0, 0, SmfEventKind::Meta, kMetaTempo, {0x07, 0xA1, 0x20}});
    // Tick 4 * 1920 = 7680 starts bar 5. The three bytes are 454492 microseconds per quarter note,
    // about 132 beats per minute.
    track.events.push_back({4 * kBar, 0, SmfEventKind::Meta, kMetaTempo, {0x06, 0xEF, 0x5C}});
    finishTrack(track, "TXQ7 demo");
    return track;
}

SmfTrack melody() {
    SmfTrack track;
    // A device reset as SysEx first, then the sound and the modulation wheel.
    track.events.push_back({0, 0, SmfEventKind::SysEx, 0, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}});
    track.events.push_back(message(0, {0xC0, 73}));
    track.events.push_back(message(0, {0xB0, 0x01, 0x00}));
    for (uint32_t bar = 0; bar < kBars; ++bar) {
        const Chord& chord = kProgression[bar];
        // For the C chord 48, 52, 55 this gives 72, 76, 79 and 84.
        const uint8_t tones[4] = {uint8_t(chord.root + 24), uint8_t(chord.third + 24), uint8_t(chord.fifth + 24),
                                  uint8_t(chord.root + 36)};
        for (uint32_t step = 0; step < 8; ++step) {
            // The rest must be caught before the step is used as an index. Notes last 200 of the
            // 240 ticks, so each ends before the next begins.
            if (kMelodySteps[step] >= 0) {
                uint8_t velocity = uint8_t(step % 2 == 0 ? 96 : 80);
                addNote(track, bar * kBar + step * 240, 200, 0, tones[kMelodySteps[step]], velocity);
            }
        }
    }
    // A bend up and back on the last note, and the wheel opened in the last bar.
    uint64_t last = (kBars - 1) * kBar;
    track.events.push_back(message(last, {0xB0, 0x01, 0x40}));
    // The last note starts 1680 ticks into the bar and ends at 1880, so the return to centre at
    // 1800 still falls within it. The data bytes are low then high: 0x50 * 128 = 10240, against a
    // centre of 0x40 * 128 = 8192.
    track.events.push_back(message(last + 1680, {0xE0, 0x00, 0x50}));
    track.events.push_back(message(last + 1800, {0xE0, 0x00, 0x40}));
    finishTrack(track, "Melody");
    return track;
}

SmfTrack bass() {
    SmfTrack track;
    track.events.push_back(message(0, {0xC1, 33}));
    for (uint32_t bar = 0; bar < kBars; ++bar) {
        uint8_t root = uint8_t(kProgression[bar].root - 12);
        for (uint32_t beat = 0; beat < 4; ++beat) {
            // The third beat plays the fifth above the root: over C, 36, 36, 43, 36.
            uint8_t key = beat == 2 ? uint8_t(root + 7) : root;
            addNote(track, bar * kBar + beat * kTicksPerQuarter, 400, 1, key, 100);
        }
    }
    finishTrack(track, "Bass");
    return track;
}

SmfTrack chords() {
    SmfTrack track;
    track.events.push_back(message(0, {0xC2, 89}));
    for (uint32_t bar = 0; bar < kBars; ++bar) {
        const Chord& chord = kProgression[bar];
        uint64_t start = bar * kBar;
        // Added before the chord, so the stable sort keeps the pedal ahead of the notes on the
        // same tick. The keys are released at 1860 and the pedal at 1910, just before the next
        // bar's pedal at 1920.
        track.events.push_back(message(start, {0xB2, 0x40, 0x7F})); // sustain down
        for (uint8_t key : {chord.root, chord.third, chord.fifth}) {
            addNote(track, start, kBar - 60, 2, uint8_t(key + 12), 64);
        }
        track.events.push_back(message(start + kBar - 10, {0xB2, 0x40, 0x00})); // and up
    }
    finishTrack(track, "Chords");
    return track;
}

SmfTrack drums() {
    SmfTrack track;
    // The drums are sent on channel nibble 9, which MIDI users count as channel 10.
    constexpr uint8_t kKick = 36, kSnare = 38, kHat = 42, kCrash = 49;
    for (uint32_t bar = 0; bar < kBars; ++bar) {
        for (uint32_t eighth = 0; eighth < 8; ++eighth) {
            uint64_t tick = bar * kBar + eighth * 240;
            addNote(track, tick, 60, 9, kHat, eighth % 2 == 0 ? 90 : 60);
            // The kick falls on beats 1 and 3, with an extra eighth after beat 3 in every second
            // bar.
            if (eighth == 0 || eighth == 4 || (bar % 2 == 1 && eighth == 5)) {
                addNote(track, tick, 60, 9, kKick, 110);
            }
            if (eighth == 2 || eighth == 6) {
                addNote(track, tick, 60, 9, kSnare, 100);
            }
        }
    }
    // Added after the loop although they sound at bars 1 and 5; the sort in finishTrack moves them
    // into place.
    addNote(track, 0, 240, 9, kCrash, 100);
    addNote(track, 4 * kBar, 240, 9, kCrash, 100);
    finishTrack(track, "Drums");
    return track;
}

} // namespace

Smf demoSong() {
    Smf smf;
    smf.format = 1;
    smf.division = kTicksPerQuarter;
    smf.tracks = {conductor(), melody(), bass(), chords(), drums()};
    std::string error;
    // The call stands outside the assert, so it runs whatever the macro expands to. A failure
    // would mean the song above is malformed, not that a user's input was bad.
    bool timed = assignTimes(smf, error);
    TXQ7SIM_ASSERT(timed);
    return smf;
}

PortMap demoPortMap() {
    PortMap map;
    std::string error;
    // Singles out the drum channel; the rule text is fixed, so a refusal is a programming error
    // and is asserted.
    bool added = map.addRule("channel:10=2", error);
    TXQ7SIM_ASSERT(added);
    return map;
}

} // namespace txq7sim
