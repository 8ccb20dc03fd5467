// A capture DMusStream for the decoder's tests, benchmark and fuzz target:
// the members the capture path reads, set as construction and entering
// KSSTATE_RUN leave them, bound to the given allocator, sink and clock (and,
// if given, port and service group). Its IMXF side answers and does nothing;
// a test that needs the port's calls overrides what it needs.
#pragma once

#include "dmus/DMusStream.h"

#include <cstddef>
#include <new>

namespace txq7test {

class CaptureStreamDouble : public DMusStream {
public:
    CaptureStreamDouble(IAllocatorMXF* pAllocator, IMXF* pSink, IMasterClock* pClock,
                        IPortDMus* pPort = nullptr, PSERVICEGROUP pServiceGroup = nullptr) {
        mState = KSSTATE_RUN;
        mpMiniport = nullptr;
        mpAdapter = nullptr;
        mPortIndex = 0;
        mIsCapture = 1;
        mpAllocatorMXF = pAllocator;
        mpSinkMXF = (pSink != nullptr) ? pSink : pAllocator;
        mpMasterClock = pClock;
        mpPort = pPort;
        mpServiceGroup = pServiceGroup;
        mRegistered = 0;
        mInDrainBusy = 0;
        resetCaptureDecoder();
    }

    // Ordinary heap memory: benchmarks and fuzzing run without a simulated pool.
    static void* operator new(size_t bytes) { return ::operator new(bytes); }
    static void operator delete(void* p) { ::operator delete(p); }

    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID, PVOID* ppInterface) override {
        *ppInterface = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++references); }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--references); }
    NTSTATUS STDMETHODCALLTYPE SetState(KSSTATE) override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE PutMessage(PDMUS_KERNEL_EVENT) override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE ConnectOutput(PMXF) override { return STATUS_UNSUCCESSFUL; }
    NTSTATUS STDMETHODCALLTYPE DisconnectOutput(PMXF) override { return STATUS_UNSUCCESSFUL; }

    int references = 1;
};

} // namespace txq7test
