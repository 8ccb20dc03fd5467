/*
 * Builds an adapter by hand on a given device object, offers numbered note packets to its render
 * side and collects what a stream has received. The number packed into each packet ties the
 * helpers together: a test compares the bytes that came out with the bytes it sent, and so sees
 * loss, repeats and reordering. A stream made here belongs to the caller until it is handed back
 * to the matching free function.
 */
#include "support/EngineHarness.h"

#include "dmus/DMusStream.h"
#include "midi/MidiPacket.h"
#include "support/StreamDoubles.h"

#include <gtest/gtest.h>

namespace txq7test {

namespace {

// Opaque handles: the fake bus never looks at them.
USBD_PIPE_HANDLE const kInPipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(uintptr_t(0x1081));
USBD_PIPE_HANDLE const kOutPipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(uintptr_t(0x1002));

} // namespace

USBMidiAdapterBase* newTestAdapter(PDEVICE_OBJECT pdo, const AdapterSetup& setup) {
    auto* pAdapter = static_cast<USBMidiAdapterBase*>(ExAllocatePool(NonPagedPool, sizeof(USBMidiAdapterBase)));
    EXPECT_NE(pAdapter, nullptr);
    // No constructor has run on this pool memory, so initBase and the array setup below take its
    // place.
    pAdapter->initBase(pdo);
    // Every port gets both arrays, whatever setup asks for; only the cable counts and pipes depend
    // on withIn and withOut.
    for (ULONG i = 0; i < kPortsMax; ++i) {
        pAdapter->mCaptureArrays[i].init(false);
        pAdapter->mRenderArrays[i].init(true);
    }
    pAdapter->mNumInCables = setup.withIn ? kPortsMax : 0;
    pAdapter->mNumOutCables = setup.withOut ? kPortsMax : 0;
    if (setup.withIn) {
        pAdapter->mInPipe.MaximumPacketSize = setup.inPacketBytes;
        pAdapter->mInPipe.PipeHandle = kInPipeHandle;
    }
    if (setup.withOut) {
        pAdapter->mOutPipe.MaximumPacketSize = 64;
        pAdapter->mOutPipe.PipeHandle = kOutPipeHandle;
    }
    return pAdapter;
}

// Spreads n over 4 + 7 + 7 bits, so the numbers repeat after 262144 packets. Cable 2 with n = 300
// gives 29 90 02 2C: 300 >> 7 is 2 and 300 & 0x7F is 0x2C.
std::vector<uint8_t> notePacket(ULONG cable, uint32_t n) {
    return {uint8_t((cable << 4) | 0x9), uint8_t(0x90 | ((n >> 14) & 0x0F)), uint8_t((n >> 7) & 0x7F),
            uint8_t(n & 0x7F)};
}

std::vector<uint8_t> packetsOf(const std::vector<ULONG>& cables, uint32_t first) {
    std::vector<uint8_t> bytes;
    for (ULONG cable : cables) {
        auto packet = notePacket(cable, first++);
        bytes.insert(bytes.end(), packet.begin(), packet.end());
    }
    return bytes;
}

bool sendNotePacket(USBMidiAdapterBase* pAdapter, DMusStream* pStream, uint32_t n) {
    PtMidiMsgData message{};
    message.pUSBMidiAdapter = pAdapter;
    message.pDMusStream = pStream;
    auto packet = notePacket(pStream->mPortIndex, n);
    std::copy(packet.begin(), packet.end(), message.abPacket);
    message.cbPacket = 4;
    message.kind = PacketKind::Normal;
    return USBMidiAdapterBase::on_MIDI_SEND_MSG(&message);
}

std::vector<uint8_t> sendNotePacketsWaiting(USBMidiAdapterBase* pAdapter, DMusStream* pStream, uint32_t first,
                                            uint32_t count) {
    std::vector<uint8_t> sent;
    for (uint32_t n = first; n < first + count; ++n) {
        // The retries have no limit, so something else must drain the queue; the delay gives it
        // the chance to run.
        while (!sendNotePacket(pAdapter, pStream, n)) {
            LARGE_INTEGER delay = relativeMs(1);
            KeDelayExecutionThread(KernelMode, FALSE, &delay);
        }
        auto packet = notePacket(pStream->mPortIndex, n);
        sent.insert(sent.end(), packet.begin(), packet.end());
    }
    return sent;
}

void queueRender(USBMidiAdapterBase* pAdapter, ULONG port, const std::vector<uint8_t>& bytes) {
    MidiQueue* pQueue = pAdapter->mRenderArrays[port].mpOutQ;
    ASSERT_NE(pQueue, nullptr);
    // A partial write fails the test. The assertion returns from this helper only, not from its
    // caller.
    ASSERT_EQ(pQueue->write(bytes.data(), ULONG(bytes.size())), ULONG(bytes.size()));
}

} // namespace txq7test


namespace txq7test {

DMusStream* newTestStream(ULONG port, bool capture) {
    // A running stream with an allocator (never called here) and no port to
    // notify: all that the registry and the input fan-out read.
    DMusStream* pStream = makeTestStream(capture, nullptr).release();
    pStream->mPortIndex = port;
    pStream->mpServiceGroup = nullptr;
    return pStream;
}

void freeTestStream(DMusStream* pStream) {
    TestStreamDeleter()(pStream);
}

std::vector<uint8_t> takeReceived(DMusStream* pStream) {
    // Sized from fill() first, so bytes that arrive after that stay queued for the next call.
    std::vector<uint8_t> bytes(pStream->mInQueue.fill());
    if (!bytes.empty()) {
        pStream->mInQueue.read(bytes.data(), ULONG(bytes.size()));
    }
    return bytes;
}

} // namespace txq7test
