// The check that one cable's packets on the wire are what its render
// streams sent: each stream's packets must be exactly what an independent
// encoder (ReferenceEncoder) makes of the bytes its PutMessage accepted, and
// the cable's sequence must be an interleaving of the streams' sequences,
// each kept in its own order.
//
// A stream that leaves KSSTATE_RUN hands its unsent events back, and one of
// them may be half sent; from outside only bounds are known: at a stop the
// stream sent at least `sentBytes` of its accepted bytes and at most all
// `acceptedBytes` of them, and the rest up to `acceptedBytes` was dropped.
// The check tries every cut between the bounds. The encoder's state carries
// across a stop that dropped nothing; a SysEx it had begun is closed when
// the stream leaves KSSTATE_RUN, and at a cut that dropped bytes it forgets
// everything in progress, as the driver's does. Possibilities that leave a
// stream in the same state are merged, so the search stays small.
//
// Whole packets only: packets of streams may alternate at any packet, as
// every packet but those inside a SysEx is a whole message; that no SysEx
// was interleaved is firstInterleavedSysEx's to check, on the wire itself.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "soak/ReferenceEncoder.h"

namespace txq7sim {

struct StreamStop {
    uint64_t sentBytes = 0;     // surely sent when the stop began
    uint64_t acceptedBytes = 0; // accepted before it
    bool fromRun = false;       // the stream was running: the stop closes its open SysEx
};

struct RenderStreamHistory {
    uint8_t cable = 0;               // the cable its packets carry
    std::vector<uint8_t> bytes;      // every byte its PutMessage accepted, in order
    std::vector<StreamStop> stops;   // in order; acceptedBytes never falls
};

enum class MergeEnd : uint8_t {
    Complete, // the wire holds everything: every stream must have sent all it could
    Prefix,   // the wire may have lost its tail: any consistent start passes
};

struct MergeVerdict {
    std::optional<std::string> mismatch; // why the wire cannot come from the streams
    bool gaveUp = false;                  // too many possibilities to follow: no verdict
};

// The wire packets of one cable, in order, against the histories of the
// streams that send on it.
MergeVerdict checkRenderMerge(std::span<const MidiPacket4> wire, std::span<const RenderStreamHistory> streams,
                              MergeEnd end);

} // namespace txq7sim
