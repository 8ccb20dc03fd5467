// The limits of the USB side that the driver-wide limits (midi/Limits.h) do
// not already name: configuration discovery and synchronous requests. Every
// descriptor loop and request length here is bounded by one of them.
#pragma once

#include "midi/Limits.h"
#include "platform/Kernel.h"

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

static_assert(kEndpointCablesMax <= kCablesMax, "every cable in use has a cable number");
static_assert(kConfigFirstReadBytes < kConfigDataBytesMax, "the second read asks for more");
static_assert(kConfigDataBytesMax <= 0xFFFF, "wTotalLength is 16 bits");
static_assert(kInRetryDelayFirstMs > 0 && kInRetryDelayFirstMs <= kInRetryDelayMaxMs,
              "the back-off never retries at once and reaches its most");
