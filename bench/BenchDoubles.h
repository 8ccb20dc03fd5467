// Simple doubles of the platform interfaces for the benchmarks of the
// stream's paths: an event allocator over a fixed free list (no accounting),
// a clock that counts, and a sink that counts and gives every event back.
// Single-threaded, as the benchmarks are.
#pragma once

#include "platform/PortCls.h"
#include "tests/support/MxfDoubles.h"

#include <cstdint>

namespace {

class FreeListAllocator final : public txq7test::AllocatorDouble {
public:
    FreeListAllocator() {
        for (DMUS_KERNEL_EVENT& event : mEvents) {
            event = DMUS_KERNEL_EVENT{};
            event.pNextEvt = mpFree;
            mpFree = &event;
        }
    }
    NTSTATUS STDMETHODCALLTYPE PutMessage(PDMUS_KERNEL_EVENT pChain) override {
        while (pChain != nullptr) {
            PDMUS_KERNEL_EVENT pNext = pChain->pNextEvt;
            pChain->pNextEvt = mpFree;
            mpFree = pChain;
            pChain = pNext;
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE GetMessage(PDMUS_KERNEL_EVENT* ppEvent) override {
        *ppEvent = mpFree;
        if (mpFree != nullptr) {
            mpFree = mpFree->pNextEvt;
            (*ppEvent)->pNextEvt = nullptr;
        }
        return STATUS_SUCCESS;
    }

private:
    DMUS_KERNEL_EVENT mEvents[64];
    PDMUS_KERNEL_EVENT mpFree = nullptr;
};

class CountingClock final : public IMasterClock {
public:
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID, PVOID* pp) override {
        *pp = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    NTSTATUS STDMETHODCALLTYPE GetTime(REFERENCE_TIME* pTime) override {
        *pTime = ++mNow;
        return STATUS_SUCCESS;
    }

private:
    REFERENCE_TIME mNow = 0;
};

class CountingSink final : public txq7test::MxfDouble<IMXF> {
public:
    explicit CountingSink(PMXF pAllocator) : mpAllocator(pAllocator) {}
    NTSTATUS STDMETHODCALLTYPE PutMessage(PDMUS_KERNEL_EVENT pEvent) override {
        ++events;
        return mpAllocator->PutMessage(pEvent);
    }

    uint64_t events = 0;

private:
    PMXF mpAllocator;
};

} // namespace
