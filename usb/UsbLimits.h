// The fixed limits of the USB side, in one place, with their relations
// checked at compile time. Every loop over descriptors, cables or slots and
// every request length is bounded by one of these.
#pragma once

#include "platform/Kernel.h"

// Ports and cables: one port per cable index, at most eight each way.
constexpr ULONG kPortsMax = 8;
constexpr ULONG kCablesMax = 8;

// Transfer slots of the adapter and what they carry.
constexpr ULONG kInSlots = 4;
constexpr ULONG kOutSlots = 2;
constexpr ULONG kInReadsInFlight = 3;
constexpr ULONG kTransferBytesMax = 4096;

// Configuration discovery: the first read of the configuration descriptor
// set, the largest set kept, and the interfaces a configuration request
// names.
constexpr ULONG kConfigFirstReadBytes = 255;
constexpr ULONG kConfigDataBytesMax = 2048;
constexpr ULONG kConfigInterfacesMax = 8;

// Synchronous requests: each of the two timed waits, and how many there are.
constexpr LONG kSyncRequestWaitMs = 1000;
constexpr ULONG kSyncRequestWaits = 2;

// USB-MIDI event packets are four bytes; transfers carry whole packets.
constexpr ULONG kUsbMidiPacketBytes = 4;

static_assert(kCablesMax == kPortsMax, "port n serves cable n");
static_assert(kInReadsInFlight < kInSlots, "a completion needs a free slot to re-arm on");
static_assert(kTransferBytesMax % kUsbMidiPacketBytes == 0, "transfers carry whole packets");
static_assert(kConfigFirstReadBytes < kConfigDataBytesMax, "the second read asks for more");
static_assert(kConfigDataBytesMax <= 0xFFFF, "wTotalLength is 16 bits");
