// RefCounted: the common base of the miniport and stream objects. Its count
// starts at 0 and changes only by interlocked add; the Release that brings it
// to 0 destroys the complete object through the virtual destructor and frees
// its memory. Objects come from the driver's pool with the driver's tag (as
// every allocation of the driver does) and go back with tag 0.
//
// The objects put their COM-style interface first and RefCounted second, so
// the object's own address is the interface pointer.
#pragma once

#include "platform/Kernel.h"

class RefCounted {
public:
    RefCounted() : mRefCount(0) {}
    virtual ~RefCounted() {}
    RefCounted(const RefCounted&) = delete;
    RefCounted& operator=(const RefCounted&) = delete;

    // Both return the new count.
    LONG AddRef() { return InterlockedIncrement(&mRefCount); }
    LONG Release() {
        const LONG count = InterlockedDecrement(&mRefCount);
        NT_ASSERT(count >= 0);
        if (count == 0) {
            delete this;
        }
        return count;
    }

    // A failed allocation gives null; the caller tests it.
    static void* operator new(SIZE_T bytes) noexcept {
        return ExAllocatePoolWithTag(kDriverPoolType, bytes, kDriverPoolTag);
    }
    static void operator delete(void* p) {
        if (p != nullptr) {
            ExFreePoolWithTag(p, 0);
        }
    }

private:
    volatile LONG mRefCount;
};

// Gives back a COM-style reference and clears the pointer, so a teardown
// that runs twice releases nothing the second time.
template <typename Interface>
inline void releaseInterface(Interface*& pInterface) {
    if (pInterface != nullptr) {
        pInterface->Release();
        pInterface = nullptr;
    }
}
