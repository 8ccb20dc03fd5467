// Doubles for the tests of the input fan-out and the stream arrays: a
// DirectMusic port that only counts Notify calls, and a DMusStream whose
// members the input path reads set as the stream's construction would set
// them (or as a test chooses).
#pragma once

#include "dmus/DMusStream.h"

#include <atomic>
#include <memory>
#include <new>
#include <vector>

namespace txq7test {

class NotifyCountingPort final : public IPortDMus {
public:
    NTSTATUS QueryInterface(REFIID, PVOID* ppInterface) override {
        if (ppInterface != nullptr) *ppInterface = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    NTSTATUS Init(PDEVICE_OBJECT, PIRP, PUNKNOWN, PUNKNOWN, PRESOURCELIST) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS GetDeviceProperty(DEVICE_REGISTRY_PROPERTY, ULONG, PVOID, PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS NewRegistryKey(PREGISTRYKEY*, PUNKNOWN, ULONG, ACCESS_MASK, POBJECT_ATTRIBUTES, ULONG, PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    void Notify(PSERVICEGROUP pGroup) override {
        notifies.fetch_add(1);
        pLastGroup = pGroup;
        if (pSequence != nullptr) pSequence->push_back(this);
    }
    void RegisterServiceGroup(PSERVICEGROUP) override {}

    std::atomic<int> notifies{0};
    PSERVICEGROUP pLastGroup = nullptr;
    // When set, every Notify appends this port to it: the order of deliveries.
    std::vector<const NotifyCountingPort*>* pSequence = nullptr;
};

// The input path only tests the allocator and the service group for null and
// passes the group on; these stand-ins are never called.
inline PAllocatorMXF fakeAllocator() { return reinterpret_cast<PAllocatorMXF>(uintptr_t(0xA1100)); }
inline PSERVICEGROUP fakeServiceGroup() { return reinterpret_cast<PSERVICEGROUP>(uintptr_t(0x5E60)); }

// A stream in raw memory that no constructor ran on, with the members the
// input path and the decoder read set as the stream's construction would set
// them (or as a test chooses). It is never called through IMXF and never
// destroyed as a DMusStream: its deleter only frees the memory, so nothing
// here reaches the stream's teardown.
struct TestStreamDeleter {
    void operator()(DMusStream* pStream) const { ::operator delete(static_cast<void*>(pStream)); }
};
using TestStreamPtr = std::unique_ptr<DMusStream, TestStreamDeleter>;

inline TestStreamPtr makeTestStream(bool capture, IPortDMus* pPort, KSSTATE state = KSSTATE_RUN) {
    static_assert(alignof(DMusStream) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    TestStreamPtr stream(static_cast<DMusStream*>(::operator new(sizeof(DMusStream))));
    DMusStream* s = stream.get();
    RtlZeroMemory(&s->mPending, sizeof(s->mPending));
    s->mState = state;
    s->mpMiniport = nullptr;
    s->mpAdapter = nullptr;
    s->mPortIndex = 0;
    s->mIsCapture = capture ? 1 : 0;
    s->mpAllocatorMXF = fakeAllocator();
    s->mpSinkMXF = s->mpAllocatorMXF;
    s->mpMasterClock = nullptr;
    s->mpPort = pPort;
    s->mpServiceGroup = fakeServiceGroup();
    s->mRegistered = 0;
    s->mInDrainBusy = 0;
    s->resetCaptureDecoder();
    s->mEncoder.init(nullptr, s, nullptr, 0);
    return stream;
}

// Everything the stream's input queue holds, in order, emptying it.
inline std::vector<UCHAR> drainInput(DMusStream* pStream) {
    std::vector<UCHAR> bytes(pStream->mInQueue.fill());
    bytes.resize(pStream->mInQueue.read(bytes.data(), ULONG(bytes.size())));
    return bytes;
}

} // namespace txq7test
