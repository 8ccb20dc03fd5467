// The numbers a USB capture file and the writer and reader of one agree on:
// the pcap file magic, the link types of the two USB headers, and those
// headers' sizes.
#pragma once

#include <cstdint>

namespace txq7sim {

inline constexpr uint32_t kPcapMicrosecondMagic = 0xA1B2C3D4;
inline constexpr uint32_t kPcapNanosecondMagic = 0xA1B23C4D;

inline constexpr uint32_t kLinkTypeUsbLinux = 189;
inline constexpr uint32_t kLinkTypeUsbLinuxMmapped = 220;
inline constexpr uint32_t kLinkTypeUsbpcap = 249;

inline constexpr uint32_t kUsbmonHeaderBytes = 48;
inline constexpr uint32_t kUsbmonMmappedHeaderBytes = 64;
// A USBPcap header without the control transfer's stage byte.
inline constexpr uint16_t kUsbpcapHeaderBytes = 27;

} // namespace txq7sim
