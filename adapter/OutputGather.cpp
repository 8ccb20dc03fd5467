#include "adapter/OutputGather.h"

#include "midi/DmusStreamArray.h"

ULONG gatherRenderPackets(DmusStreamArray* pRenderArrays, UCHAR* pBuffer) {
    NT_ASSERT(pRenderArrays != NULL);
    ULONG total = 0;
    BOOLEAN found = TRUE;
    // Every pass reads at most one packet per cable, and the loop ends after
    // a pass that found none; with a buffer it also ends at the transfer's
    // size. Without one it is bounded by what the queues held, as each
    // packet is consumed once.
    while (found && total < kTransferBytesMax) {
        found = FALSE;
        for (ULONG i = 0; i < kPortsMax && total < kTransferBytesMax; ++i) {
            DmusStreamArray& array = pRenderArrays[i];
            if (array.getOutQFill() < kMidiPacketBytes) {
                continue;
            }
            found = TRUE;
            if (pBuffer != NULL) {
                total += array.mpOutQ->read(pBuffer + total, kMidiPacketBytes);
            } else {
                array.mpOutQ->read(NULL, kMidiPacketBytes);
            }
        }
    }
    return total;
}
