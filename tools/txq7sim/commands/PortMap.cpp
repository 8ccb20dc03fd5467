/*
 * Decides the port of each song event and lays the song out as one time-ordered schedule. Rules
 * arrive as text counted from 1 and are stored under 0-based indexes, so lookups can use the
 * channel bits of a status byte and the song's track index directly. Rules are added before the
 * song is known; checkTracks compares them with it later, and scheduleSong then asks the map for
 * each event it keeps.
 */
#include "commands/PortMap.h"

#include <algorithm>
#include <charconv>

#include "sim/usb/InputText.h"

namespace txq7sim {

namespace {

bool parseNumber(std::string_view text, uint32_t& value) {
    auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be one number: 3x stops early, and -1 or a value past 32 bits fails.
    return code == std::errc() && end == text.data() + text.size() && !text.empty();
}

} // namespace

bool PortMap::addRule(std::string_view rule, std::string& error) {
    size_t colon = rule.find(':');
    size_t equals = rule.find('=');
    uint32_t index = 0;
    uint32_t port = 0;
    std::string_view kind = rule.substr(0, colon);
    // The searches are tested before the numbers are cut out, since a missing colon would make
    // colon + 1 wrap to 0. In track:3=2 the colon is at 5 and the equals sign at 7, which gives
    // index 3 and port 2.
    if (colon == std::string_view::npos || equals == std::string_view::npos || equals < colon ||
        (kind != "track" && kind != "channel") ||
        !parseNumber(rule.substr(colon + 1, equals - colon - 1), index) ||
        !parseNumber(rule.substr(equals + 1), port)) {
        error = "--map " + sim::shortenedInput(rule) + ": expected track:N=PORT or channel:N=PORT";
        return false;
    }
    // Port 0 must stay out: in mChannelPort it means no rule.
    if (port < 1 || port > kPortsMax) {
        error = "--map " + sim::shortenedInput(rule) + ": port must be 1 to " + std::to_string(kPortsMax);
        return false;
    }
    if (kind == "channel") {
        if (index < 1 || index > kChannels) {
            error = "--map " + sim::shortenedInput(rule) + ": channel must be 1 to 16";
            return false;
        }
        mChannelPort[index - 1] = port;
    } else {
        if (index < 1 || index > kSmfTracksMax) {
            error = "--map " + sim::shortenedInput(rule) + ": track must be 1 to " + std::to_string(kSmfTracksMax);
            return false;
        }
        mTrackPort[index - 1] = port;
    }
    return true;
}

uint32_t PortMap::portFor(uint32_t trackIndex, const SmfEvent& event) const {
    if (event.kind == SmfEventKind::Channel) {
        // The low four bits of the status byte are the channel from 0: 0x99 gives 9, the slot that
        // channel:10=PORT filled.
        uint32_t port = mChannelPort[event.bytes[0] & 0x0F];
        if (port != 0) {
            return port;
        }
    }
    auto found = mTrackPort.find(trackIndex);
    return found != mTrackPort.end() ? found->second : mDefaultPort;
}

uint32_t PortMap::highestPort() const {
    uint32_t highest = mDefaultPort;
    for (uint32_t port : mChannelPort) {
        highest = std::max(highest, port);
    }
    for (const auto& [track, port] : mTrackPort) {
        highest = std::max(highest, port);
    }
    return highest;
}

bool PortMap::checkTracks(const Smf& smf, std::string& error) const {
    for (const auto& [track, port] : mTrackPort) {
        // With two tracks, track:3 is stored as 2 and refused, while track:2 is stored as 1 and
        // passes.
        if (track >= smf.tracks.size()) {
            error = "--map track:" + std::to_string(track + 1) + "=" + std::to_string(port) +
                    ": the song has " + std::to_string(smf.tracks.size()) + " tracks";
            return false;
        }
    }
    return true;
}

EventSchedule scheduleSong(const Smf& smf, const PortMap& map) {
    struct Entry {
        const SmfEvent* pEvent;
        uint32_t track;
    };
    std::vector<Entry> entries;
    for (uint32_t track = 0; track < smf.tracks.size(); ++track) {
        for (const SmfEvent& event : smf.tracks[track].events) {
            if (event.kind != SmfEventKind::Meta && !event.bytes.empty()) {
                entries.push_back({&event, track});
            }
        }
    }
    // Sorting meets the schedule's rule that times must not go back; the filter above meets its
    // rule of at least one byte.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.pEvent->timeNs < b.pEvent->timeNs; });
    EventSchedule schedule;
    for (const Entry& entry : entries) {
        schedule.add(entry.pEvent->timeNs, map.portFor(entry.track, *entry.pEvent), entry.track, entry.pEvent->bytes);
    }
    return schedule;
}

} // namespace txq7sim
