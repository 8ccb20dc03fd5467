// The output pump's gathering: one packet per cable per pass, cables 0 to 7
// in order, from the render queues into one transfer buffer, until the
// buffer holds kTransferBytesMax bytes or a pass finds no whole packet.
// Without a buffer every whole packet queued is discarded instead (a device
// whose OUT slots can never send).
#pragma once

#include "platform/Kernel.h"
#include "midi/Limits.h"

class DmusStreamArray;

// Gathers from pRenderArrays (kPortsMax arrays) into pBuffer (at least
// kTransferBytesMax bytes) and returns the bytes gathered, or, with a null
// buffer, discards and returns 0. The caller is the queues' only consumer.
ULONG gatherRenderPackets(DmusStreamArray* pRenderArrays, UCHAR* pBuffer);
