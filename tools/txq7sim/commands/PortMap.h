// Which port each event of a song goes to: `--map` rules by channel or by
// track, then the default port. Ports are 1-based as the user writes them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ToolLimits.h"
#include "commands/EventSchedule.h"
#include "formats/Smf.h"

namespace txq7sim {

class PortMap {
public:
    // Adds one rule "track:N=PORT" or "channel:N=PORT" (tracks and channels
    // counted from 1); false with a message for anything else.
    bool addRule(std::string_view rule, std::string& error);
    void setDefaultPort(uint32_t port) { mDefaultPort = port; }

    // A channel rule wins over a track rule, which wins over the default.
    // Events without a channel (SysEx, escapes) follow their track.
    uint32_t portFor(uint32_t trackIndex, const SmfEvent& event) const;

    // The highest port any rule or the default names, to check against the device.
    uint32_t highestPort() const;
    // Refuses track rules for tracks the song does not have.
    bool checkTracks(const Smf& smf, std::string& error) const;

private:
    uint32_t mDefaultPort = 1;
    std::array<uint32_t, kChannels> mChannelPort{}; // 0: no rule
    std::map<uint32_t, uint32_t> mTrackPort;        // 0-based track to port
};

// Every event of the song that goes on the wire (meta events stay behind),
// in time order; events at one time keep the order of tracks and then of the
// file, so a song's note-off before note-on at one tick stays so.
EventSchedule scheduleSong(const Smf& smf, const PortMap& map);

} // namespace txq7sim
