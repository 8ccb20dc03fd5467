/*
 * Computes on the simulated clock when bulk transfers finish, and what becomes of the OUT bytes.
 * The base acceptOut turns a transfer's size into bus time, and each override starts from that
 * result, then sends the bytes back through UsbDevice::deliverIn, stores them, or pushes the
 * finish time later. The models that store data guard it with their own mutex, so their getters
 * work without the device's state lock.
 */
#include "sim/usb/UsbDeviceModel.h"

#include "sim/usb/UsbDevice.h"

#include <algorithm>

namespace sim {

namespace {

// MIDI bytes per Code Index Number (USB MIDI class definition, table 4-1).
constexpr uint8_t kCinMidiBytes[16] = {0, 0, 2, 3, 3, 1, 2, 3, 3, 3, 3, 3, 2, 2, 3, 1};

} // namespace

uint64_t usbFullSpeedBulkTime100ns(size_t bytes) {
    // Both divisions round up. 100 bytes make 2 packets, and 2 * 10,000 / 19 gives 1,053 units of
    // 100 ns.
    const uint64_t packets = std::max<uint64_t>(1, (bytes + kUsbFullSpeedBulkPacketBytes - 1) / kUsbFullSpeedBulkPacketBytes);
    return (packets * kUsbFrame100ns + kUsbFullSpeedBulkPacketsPerFrame - 1) / kUsbFullSpeedBulkPacketsPerFrame;
}

uint32_t usbMidiPacketMidiBytes(uint8_t header) {
    return kCinMidiBytes[header & 0x0F];
}

void UsbDeviceModel::onConfigured(UsbDevice& device, uint64_t now100ns) {
    (void)device;
    (void)now100ns;
}

uint64_t UsbDeviceModel::acceptOut(UsbDevice& device, uint8_t endpoint, const std::vector<uint8_t>& bytes,
                                   uint64_t start100ns) {
    (void)device;
    (void)endpoint;
    return start100ns + usbFullSpeedBulkTime100ns(bytes.size());
}

uint64_t UsbDeviceModel::inTransferTime100ns(size_t bytes) const {
    return usbFullSpeedBulkTime100ns(bytes);
}

uint64_t UsbLoopbackDevice::acceptOut(UsbDevice& device, uint8_t endpoint, const std::vector<uint8_t>& bytes,
                                      uint64_t start100ns) {
    const uint64_t done = UsbDeviceModel::acceptOut(device, endpoint, bytes, start100ns);
    if (!bytes.empty()) {
        // inEndpointBeside gives 0 when the interface has no IN pipe, and deliverIn then falls
        // back to the device's MIDI IN endpoint.
        device.deliverIn(bytes, done, device.inEndpointBeside(endpoint));
    }
    return done;
}

uint64_t UsbRecorderDevice::acceptOut(UsbDevice& device, uint8_t endpoint, const std::vector<uint8_t>& bytes,
                                      uint64_t start100ns) {
    const uint64_t done = UsbDeviceModel::acceptOut(device, endpoint, bytes, start100ns);
    std::lock_guard<std::mutex> lock(mMutex);
    size_t offset = 0;
    for (; offset + 4 <= bytes.size(); offset += 4) {
        mPackets.push_back({done, {bytes[offset], bytes[offset + 1], bytes[offset + 2], bytes[offset + 3]}});
    }
    // A 10-byte transfer leaves two packets and 2 stray bytes. Strays are not joined to the next
    // transfer.
    mStrayBytes += bytes.size() - offset;
    return done;
}

std::vector<UsbTimedPacket> UsbRecorderDevice::packets(uint8_t cable) const {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<UsbTimedPacket> result;
    std::copy_if(mPackets.begin(), mPackets.end(), std::back_inserter(result),
                 [cable](const UsbTimedPacket& timed) { return (timed.packet[0] >> 4) == cable; });
    return result;
}

std::vector<UsbTimedPacket> UsbRecorderDevice::allPackets() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPackets;
}

size_t UsbRecorderDevice::strayBytes() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mStrayBytes;
}

// Each packet's MIDI bytes enter its cable's buffer in order, as soon as
// there is room; the transfer is done once the last one is in. A full
// buffer on one cable therefore holds back the packets of every cable
// behind it in the transfer.
uint64_t UsbDinPortsDevice::acceptOut(UsbDevice& device, uint8_t endpoint, const std::vector<uint8_t>& bytes,
                                      uint64_t start100ns) {
    std::lock_guard<std::mutex> lock(mMutex);
    uint64_t t = UsbDeviceModel::acceptOut(device, endpoint, bytes, start100ns);
    for (size_t offset = 0; offset + 4 <= bytes.size(); offset += 4) {
        const uint8_t cable = bytes[offset] >> 4;
        const uint32_t count = usbMidiPacketMidiBytes(bytes[offset]);
        if (count == 0) {
            continue;
        }
        // A reference, so the new drain time carries over to later packets and transfers.
        uint64_t& emptyAt = mEmptyAt100ns[cable];
        // Room for `count` bytes once the buffer holds no more than
        // kDinCableBufferBytes - count.
        const uint64_t roomAt = emptyAt > (kDinCableBufferBytes - count) * kDinByte100ns
                                    ? emptyAt - (kDinCableBufferBytes - count) * kDinByte100ns
                                    : 0;
        // With 64 bytes just queued, emptyAt is 204,800 ahead. A 3-byte packet subtracts 61 *
        // 3,200 = 195,200 and so waits 9,600, three byte times. t never moves back, which keeps
        // the packets in order.
        t = std::max(t, roomAt);
        // An idle cable starts sending at t, not at the past time its buffer ran empty.
        uint64_t wire = std::max(emptyAt, t);
        for (uint32_t i = 0; i < count; ++i) {
            wire += kDinByte100ns;
            mSent[cable].push_back({wire, bytes[offset + 1 + i]});
        }
        emptyAt = wire;
    }
    return t;
}

std::vector<DinByte> UsbDinPortsDevice::sent(uint8_t cable) const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSent[cable & 0x0F];
}

void UsbScriptedSource::onConfigured(UsbDevice& device, uint64_t now100ns) {
    // The script plays once; selecting a configuration again does not restart it.
    if (mStarted) {
        return;
    }
    mStarted = true;
    for (const UsbScriptedIn& step : mScript) {
        // Steps should be in time order: deliverIn moves a step due before a still pending one
        // back to that one's time.
        device.deliverIn(step.bytes, now100ns + step.after100ns);
    }
}

} // namespace sim
