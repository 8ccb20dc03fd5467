// The simulator's limits on outside input, in one place: every reader stops
// at one of these with a clear message instead of growing without bound.
#pragma once

#include <cstdint>

namespace txq7sim {

// Input files are read whole; larger ones are refused before reading.
inline constexpr uint64_t kInputFileBytesMax = 16u << 20;

// Standard MIDI Files: a real song has a few dozen tracks and well under a
// million events; a header that promises more is hostile or broken.
inline constexpr uint32_t kSmfTracksMax = 1024;
inline constexpr uint32_t kSmfEventsMax = 1u << 20;
// A variable-length quantity holds at most 28 bits in 4 bytes.
inline constexpr uint32_t kVlqBytesMax = 4;
inline constexpr uint32_t kVlqValueMax = 0x0FFFFFFF;
// A song that lasts longer than a day is refused rather than played.
inline constexpr int64_t kSongNsMax = 24ll * 3600 * 1000 * 1000 * 1000;

// MIDI ports of a device (one per cable) and channels per port.
inline constexpr uint32_t kPortsMax = 8;
inline constexpr uint32_t kChannels = 16;

// lsusb dumps: one device's text is a few hundred lines.
inline constexpr uint32_t kLsusbLinesMax = 20000;
// A configuration descriptor set the driver reads whole.
inline constexpr uint32_t kConfigBytesMax = 0xFFFF;

// A send that finds its port's event pool empty waits for events to come
// back, as an application's write would, in steps of kSendWaitStepMs for
// kSendWaitSecondsMax of simulated time at most; a port whose pool stayed
// empty that long is tried once per later send until it takes one again.
inline constexpr int kSendWaitSecondsMax = 60;
inline constexpr int64_t kSendWaitStepMs = 1;
// A port's render and capture streams draw on one event pool; the sender
// leaves this share of its events and buffers free for what the capture
// side receives meanwhile.
inline constexpr uint32_t kSendPoolReserveDivisor = 4;

// Packet files for inject: 4-byte USB-MIDI event packets, one per line.
inline constexpr uint32_t kInjectPacketsMax = 1u << 20;

// Capture files for inject --pcap: a busy device fills 16 MB of capture in
// a few minutes, so a capture may be larger than other inputs. A section of
// a pcapng file describes one interface per bus it captured; a real one has
// a handful.
inline constexpr uint64_t kCaptureFileBytesMax = 256u << 20;
inline constexpr uint32_t kCaptureInterfacesMax = 256;

static_assert(kInputFileBytesMax <= 0xFFFFFFFFu, "byte offsets are 32-bit");
static_assert(kCaptureFileBytesMax <= 0xFFFFFFFFu, "a capture's byte offsets are 32-bit too");
static_assert((1ull << (7 * kVlqBytesMax)) - 1 == kVlqValueMax, "VLQ bound matches its bytes");

} // namespace txq7sim
