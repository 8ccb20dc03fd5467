// The driver's fixed limits, in one place. The driver has no settings: every
// array, loop and wait in it is bounded by one of these, and the relations
// between them that the code relies on are checked here at compile time.
#pragma once

#include "platform/Kernel.h"

// USB-MIDI event packet: one cable nibble, one Code Index Number nibble and
// three MIDI bytes. Queues and transfers carry whole packets only.
constexpr ULONG kMidiPacketBytes = 4;
// The cable number is a nibble of the packet's first byte.
constexpr ULONG kCablesMax = 16;

// MIDI ports (DirectMusic subdevices) per device: one per cable number 0 to 7
// in each direction. Received packets of cables 8 to 15 have no port.
constexpr ULONG kPortsMax = 8;
// Streams of one direction that may be open on one port at the same time.
constexpr ULONG kStreamsPerPortMax = 16;

// Capacity of every MidiQueue: a stream's input queue and a port's output queue.
constexpr ULONG kMidiQueueBytes = 32768;
// Space that a stream owning its cable for a long System Exclusive message must
// leave free in the output queue, so that the other streams of the port still
// find room for their real-time bytes in between.
constexpr ULONG kSysExOwnerReserveBytes = 256;

// Bulk transfers: the largest transfer in either direction, the IN and OUT
// transfer slots, and how many of them may be at the bus at once.
constexpr ULONG kTransferBytesMax = 4096;
constexpr ULONG kInSlots = 4;
constexpr ULONG kInReadsInFlight = 3;
constexpr ULONG kOutSlots = 2;
constexpr ULONG kOutTransfersInFlight = 1;

// Delay before a render stream offers again what its output queue refused.
constexpr ULONG kRenderRetryMs = 50;

// Cables an endpoint may bring into use: one stream array per port and
// direction, so a device that declares more gets the first eight.
constexpr ULONG kEndpointCablesMax = kPortsMax;

// Configuration discovery: the first read of the configuration descriptor
// set, the largest set kept, and the interfaces a configuration request
// names.
constexpr ULONG kConfigFirstReadBytes = 255;
constexpr ULONG kConfigDataBytesMax = 2048;
constexpr ULONG kConfigInterfacesMax = 8;

// Synchronous requests: each of the two timed waits.
constexpr LONG kSyncRequestWaitMs = 1000;

// A failed bulk IN read is replaced after a back-off that starts here and
// doubles with every further failure up to the most; a good read starts it
// over. A device that fails every read thus costs a few reads a second.
constexpr ULONG kInRetryDelayFirstMs = 1;
constexpr ULONG kInRetryDelayMaxMs = 100;

// A bulk pipe that stalls is reset and its transfers resume; after this
// many resets without a good transfer in between, the next stall gives the
// direction up.
constexpr ULONG kStallResetsMax = 3;

static_assert(kPortsMax <= kCablesMax, "every port has a cable number");
static_assert(kMidiQueueBytes % kMidiPacketBytes == 0, "a queue holds whole packets");
static_assert((kMidiQueueBytes & (kMidiQueueBytes - 1)) == 0, "queue indices wrap by masking");
static_assert(kMidiQueueBytes <= 0x7FFFFFFF, "the fill count is a signed 32-bit value");
static_assert(kSysExOwnerReserveBytes % kMidiPacketBytes == 0, "the reserve is whole packets");
static_assert(kSysExOwnerReserveBytes + kMidiPacketBytes <= kMidiQueueBytes,
              "a SysEx owner can always queue into an empty queue");
static_assert(kTransferBytesMax % kMidiPacketBytes == 0, "transfers carry whole packets");
static_assert(kTransferBytesMax <= kMidiQueueBytes, "one transfer never drains more than a queue holds");
static_assert(kInReadsInFlight < kInSlots, "a free IN slot is left for the next read");
static_assert(kOutTransfersInFlight < kOutSlots, "a free OUT slot is left for the next transfer");
static_assert(kRenderRetryMs > 0, "the retry timer is one-shot and relative");
static_assert(kEndpointCablesMax <= kCablesMax, "every cable in use has a cable number");
static_assert(kEndpointCablesMax <= kPortsMax, "every cable in use has a port and its stream arrays");
static_assert(kConfigFirstReadBytes < kConfigDataBytesMax, "the second read asks for more");
static_assert(kConfigDataBytesMax <= 0xFFFF, "wTotalLength is 16 bits");
static_assert(kSyncRequestWaitMs > 0, "a synchronous request's wait is bounded");
static_assert(kStallResetsMax > 0, "a stalled pipe is reset at least once");
static_assert(kInRetryDelayFirstMs > 0 && kInRetryDelayFirstMs <= kInRetryDelayMaxMs,
              "the back-off never retries at once and reaches its most");
