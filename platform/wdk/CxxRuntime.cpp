// The little C++ runtime a kernel driver needs, since it links against no C
// or C++ library: the global allocation operators and the handler for a call
// through a pure virtual slot. Built only into the Windows image; the
// simulation uses the host's runtime.
#include "platform/Kernel.h"

// Every object comes from the driver's pool with the driver's tag, as the
// driver allocates everything else. The build passes -fcheck-new, so a null result is a
// refused allocation that the caller sees, not undefined behaviour.
void* operator new(size_t size) {
    return ExAllocatePoolWithTag(kDriverPoolType, size, kDriverPoolTag);
}

void* operator new[](size_t size) {
    return ExAllocatePoolWithTag(kDriverPoolType, size, kDriverPoolTag);
}

void operator delete(void* p) noexcept {
    if (p != nullptr) {
        ExFreePoolWithTag(p, 0);
    }
}

void operator delete[](void* p) noexcept {
    if (p != nullptr) {
        ExFreePoolWithTag(p, 0);
    }
}

// Virtual destructors refer to the sized forms even where the driver frees
// its objects itself.
void operator delete(void* p, size_t) noexcept {
    operator delete(p);
}

void operator delete[](void* p, size_t) noexcept {
    operator delete[](p);
}

namespace {

// A pure virtual call means an object was used while being built or torn
// down. Like the platform's own runtime, stop the system with a security
// check failure (fast-fail code 7, as abort raises) rather than run on with
// a broken object.
constexpr ULONG kBugCheckKernelSecurityCheckFailure = 0x139;
constexpr ULONG_PTR kFastFailFatalAppExit = 7;

}  // namespace

extern "C" void __cxa_pure_virtual() {
    KeBugCheckEx(kBugCheckKernelSecurityCheckFailure, kFastFailFatalAppExit,
                 reinterpret_cast<ULONG_PTR>(__builtin_return_address(0)), 0, 0);
}
