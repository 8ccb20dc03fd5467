// The built-in demo song: eight bars of our own making for four channels on
// two ports (melody, bass and chords on port 1, drums on port 2), with a
// tempo change, a SysEx, running status, controllers and pitch bend, so one
// short run exercises most of the render path.
#pragma once

#include "commands/PortMap.h"
#include "formats/Smf.h"

namespace txq7sim {

// The song with its event times set.
Smf demoSong();

// Drums (channel 10) to port 2, everything else to port 1.
PortMap demoPortMap();

} // namespace txq7sim
