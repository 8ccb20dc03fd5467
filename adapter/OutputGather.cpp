#include "adapter/OutputGather.h"

#include "midi/DmusStreamArray.h"

namespace {

// Whole packets a render queue holds; the pump is the queues' only
// consumer, so the count can only grow until the pump reads.
ULONG packetsHeld(DmusStreamArray& array) {
    return array.getOutQFill() / kMidiPacketBytes;
}

} // namespace

ULONG gatherRenderPackets(DmusStreamArray* pRenderArrays, UCHAR* pBuffer) {
    NT_ASSERT(pRenderArrays != NULL);
    ULONG total = 0;
    // Each round reads how many packets every queue holds, then takes them
    // one per cable per pass. Where only one cable has packets left in the
    // round, the rest of its share is one read: the interleaving is the
    // same, and a lone busy cable (the common case) costs one queue
    // operation per transfer instead of one per packet and cable. A round
    // that finds nothing ends the gathering; with a buffer it also ends at
    // the transfer's size, so rounds are bounded by it. Without a buffer one
    // round discards every whole packet held when it began.
    for (;;) {
        ULONG held[kPortsMax];
        ULONG cablesLeft = 0;
        for (ULONG i = 0; i < kPortsMax; ++i) {
            held[i] = packetsHeld(pRenderArrays[i]);
            cablesLeft += held[i] != 0 ? 1 : 0;
        }
        if (cablesLeft == 0) {
            return total;
        }
        while (cablesLeft > 0) {
            for (ULONG i = 0; i < kPortsMax && cablesLeft > 0; ++i) {
                if (held[i] == 0) {
                    continue;
                }
                ULONG packets = cablesLeft == 1 ? held[i] : 1;
                if (pBuffer != NULL) {
                    const ULONG room = (kTransferBytesMax - total) / kMidiPacketBytes;
                    packets = packets < room ? packets : room;
                    total += pRenderArrays[i].mpOutQ->read(pBuffer + total, packets * kMidiPacketBytes);
                    if (total == kTransferBytesMax) {
                        return total;
                    }
                } else {
                    pRenderArrays[i].mpOutQ->read(NULL, packets * kMidiPacketBytes);
                }
                held[i] -= packets;
                cablesLeft -= held[i] == 0 ? 1 : 0;
            }
        }
        if (pBuffer == NULL) {
            return 0;
        }
    }
}
