/*
 * One forward scan cuts the buffer wherever the cable number changes and hands on each run as a
 * pointer into pData.
 */
#include "adapter/InputSplit.h"

#include "midi/DmusStreamArray.h"
#include "midi/MidiPacket.h"

ULONG splitInputByCable(const UCHAR* pData, ULONG length, DmusStreamArray* pCaptureArrays) {
    NT_ASSERT(pCaptureArrays != NULL);
    const ULONG whole = length - length % kMidiPacketBytes;
    ULONG delivered = 0;
    ULONG start = 0;
    while (start < whole) {
        const ULONG cable = packetCable(pData[start]);
        ULONG end = start + kMidiPacketBytes;
        // The bound is tested first, so nothing at or past whole is read; packets on cables 2, 2,
        // 5 give runs of 8 and 4 bytes.
        while (end < whole && packetCable(pData[end]) == cable) {
            end += kMidiPacketBytes;
        }
        if (cable < kPortsMax) {
            pCaptureArrays[cable].onUSBDataArrived(pData + start, end - start);
            delivered += end - start;
        }
        start = end;
    }
    return delivered;
}
