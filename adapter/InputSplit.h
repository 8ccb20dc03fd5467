// The split of one received bulk IN buffer into runs by cable: every maximal
// run of consecutive USB-MIDI event packets that share a cable number 0 to 7
// goes to the capture array of that cable in one call, in the order received.
// Packets of cables 8 to 15 have no port and are dropped. A trailing partial
// packet (a length that is not a multiple of 4) is dropped too: the class
// definition allows whole packets only, and the bytes behind it in the slot's
// buffer are left over from earlier reads.
#pragma once

#include "platform/Kernel.h"
#include "midi/Limits.h"

class DmusStreamArray;

// Hands the runs of pData to pCaptureArrays[cable] (kPortsMax arrays) and
// returns the number of bytes delivered.
ULONG splitInputByCable(const UCHAR* pData, ULONG length, DmusStreamArray* pCaptureArrays);
