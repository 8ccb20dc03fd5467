// Device models: what a virtual USB MIDI device does with the data of its
// bulk endpoints, and how long that takes on the simulated clock.
//
//   UsbIdealDevice     an ideal full-speed device: bulk moves in 64-byte
//                      packets, 19 per 1 ms frame, and OUT data is consumed
//                      at once (the default)
//   UsbLoopbackDevice  OUT cable n comes back on IN cable n once the OUT
//                      transfer is done, on the bulk IN endpoint of the
//                      interface the OUT endpoint belongs to
//   UsbDinPortsDevice  5-pin MIDI ports: each cable holds 64 bytes and drains
//                      at 3,125 bytes/s; an OUT transfer completes once the
//                      device holds all of its bytes, so a slow cable holds
//                      the transfer back; keeps what each cable put out
//   UsbRecorderDevice  ideal timing; keeps every OUT packet per cable
//   UsbScriptedSource  ideal timing; sends scripted IN bytes at given times
//                      after the configuration was selected, on the MIDI
//                      IN endpoint (UsbDevice::deliverIn)
//
// Models are called by the UsbDevice with its state lock held, in FIFO order
// per endpoint; they may call UsbDevice::deliverIn.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace sim {

class UsbDevice;

// One full-speed frame, and the bulk packets that fit in it.
constexpr uint64_t kUsbFrame100ns = 10'000;
constexpr uint32_t kUsbFullSpeedBulkPacketBytes = 64;
constexpr uint32_t kUsbFullSpeedBulkPacketsPerFrame = 19;

// The 5-pin MIDI wire: 31,250 baud, ten bits a byte.
constexpr uint32_t kDinBytesPerSecond = 3125;
constexpr uint64_t kDinByte100ns = 10'000'000 / kDinBytesPerSecond;
constexpr uint32_t kDinCableBufferBytes = 64;

// Time to move `bytes` over a full-speed bulk pipe (a zero-length transfer
// still takes one packet).
uint64_t usbFullSpeedBulkTime100ns(size_t bytes);

// MIDI bytes a USB-MIDI event packet carries, by its Code Index Number (the
// low nibble of byte 0); 0 for the reserved numbers 0 and 1.
uint32_t usbMidiPacketMidiBytes(uint8_t header);

class UsbDeviceModel {
public:
    virtual ~UsbDeviceModel() = default;

    // A configuration was selected; the device may start sending.
    virtual void onConfigured(UsbDevice& device, uint64_t now100ns);

    // A bulk OUT transfer starts moving at start100ns; returns the time at
    // which the device holds all of its bytes.
    virtual uint64_t acceptOut(UsbDevice& device, uint8_t endpoint, const std::vector<uint8_t>& bytes,
                               uint64_t start100ns);

    // Bus time of a bulk IN transfer of `bytes` the device already holds.
    virtual uint64_t inTransferTime100ns(size_t bytes) const;
};

using UsbIdealDevice = UsbDeviceModel;

class UsbLoopbackDevice : public UsbDeviceModel {
public:
    uint64_t acceptOut(UsbDevice& device, uint8_t endpoint, const std::vector<uint8_t>& bytes,
                       uint64_t start100ns) override;
};

struct UsbTimedPacket {
    uint64_t time100ns;
    std::array<uint8_t, 4> packet;
};

class UsbRecorderDevice : public UsbDeviceModel {
public:
    uint64_t acceptOut(UsbDevice& device, uint8_t endpoint, const std::vector<uint8_t>& bytes,
                       uint64_t start100ns) override;
    // Every whole packet received for the cable, with the time its transfer
    // completed; bytes of an incomplete last packet are kept apart.
    std::vector<UsbTimedPacket> packets(uint8_t cable) const;
    std::vector<UsbTimedPacket> allPackets() const;
    size_t strayBytes() const;

private:
    mutable std::mutex mMutex;
    std::vector<UsbTimedPacket> mPackets;
    size_t mStrayBytes = 0;
};

struct DinByte {
    uint64_t time100ns; // when the byte has left the device on the wire
    uint8_t byte;
};

class UsbDinPortsDevice : public UsbDeviceModel {
public:
    uint64_t acceptOut(UsbDevice& device, uint8_t endpoint, const std::vector<uint8_t>& bytes,
                       uint64_t start100ns) override;
    // What the cable's MIDI OUT port sent, byte by byte.
    std::vector<DinByte> sent(uint8_t cable) const;

private:
    mutable std::mutex mMutex;
    std::array<uint64_t, 16> mEmptyAt100ns{}; // when each cable's buffer runs empty
    std::array<std::vector<DinByte>, 16> mSent;
};

struct UsbScriptedIn {
    uint64_t after100ns; // after the configuration was selected
    std::vector<uint8_t> bytes;
};

class UsbScriptedSource : public UsbDeviceModel {
public:
    explicit UsbScriptedSource(std::vector<UsbScriptedIn> script) : mScript(std::move(script)) {}
    void onConfigured(UsbDevice& device, uint64_t now100ns) override;

private:
    std::vector<UsbScriptedIn> mScript;
    bool mStarted = false;
};

} // namespace sim
