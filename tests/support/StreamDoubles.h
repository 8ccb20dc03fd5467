// Doubles for the tests of the input fan-out and the stream arrays: a
// DirectMusic port that only counts Notify calls, and a DMusStream whose
// IMXF side does nothing, with the members the input path reads set as the
// stream's construction would set them (or as a test chooses).
#pragma once

#include "dmus/DMusStream.h"

#include <atomic>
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

class TestStream final : public DMusStream {
public:
    TestStream(bool capture, IPortDMus* pPort, KSSTATE state = KSSTATE_RUN) {
        RtlZeroMemory(&mPending, sizeof(mPending));
        mState = state;
        mpMiniport = nullptr;
        mpAdapter = nullptr;
        mPortIndex = 0;
        mIsCapture = capture ? 1 : 0;
        mpAllocatorMXF = fakeAllocator();
        mpSinkMXF = mpAllocatorMXF;
        mpMasterClock = nullptr;
        mpPort = pPort;
        mpServiceGroup = fakeServiceGroup();
        mInQueue.reset();
        mInSysEx = 0;
        mInSysExLen = 0;
        mInMsgLen = 0;
        mInRunningStatus = 0;
        mInMsgNeed = 0;
        mInChannelGroup = 0;
        mRegistered = 0;
        mEncoder.init(nullptr, this, nullptr, 0);
    }

    // Ordinary heap memory: the tests make streams outside any simulated run.
    static void* operator new(size_t bytes) { return ::operator new(bytes); }
    static void operator delete(void* p) { ::operator delete(p); }

    // Everything the queue holds, in order, emptying it.
    std::vector<UCHAR> drain() {
        std::vector<UCHAR> bytes(mInQueue.fill());
        bytes.resize(mInQueue.read(bytes.data(), ULONG(bytes.size())));
        return bytes;
    }

    NTSTATUS QueryInterface(REFIID, PVOID* ppInterface) override {
        if (ppInterface != nullptr) *ppInterface = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    NTSTATUS SetState(KSSTATE) override { return STATUS_SUCCESS; }
    NTSTATUS PutMessage(PDMUS_KERNEL_EVENT) override { return STATUS_SUCCESS; }
    NTSTATUS ConnectOutput(PMXF) override { return STATUS_UNSUCCESSFUL; }
    NTSTATUS DisconnectOutput(PMXF) override { return STATUS_UNSUCCESSFUL; }
};

} // namespace txq7test
