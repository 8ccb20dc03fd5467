// The Windows side of platform/Kernel.h: the real kernel headers, as the
// mingw-w64 DDK provides them, with the few fix-ups those headers need to
// compile as C++17 kernel code under GCC. Everything the driver names comes
// from the headers themselves; this file only adds what they lack.
#pragma once

// mingw-w64's intrinsic header and wdm.h both define InterlockedBitTestAndSet
// and InterlockedBitTestAndReset, and GCC refuses the second definition.
// Marking the intrinsic versions as already defined keeps wdm.h's.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset

// ntifs.h includes ntddk.h and wdm.h and adds IoGetDeviceAttachmentBaseRef.
#include <ntifs.h>

// The COM-style interface macros of the port-class headers use these two
// Microsoft attributes, which the kernel headers leave undefined for GCC.
// Both only tune code generation, so empty definitions keep the layouts.
#ifndef DECLSPEC_NOVTABLE
#define DECLSPEC_NOVTABLE
#endif
#ifndef DECLSPEC_NOTHROW
#define DECLSPEC_NOTHROW
#endif

// The pool every driver allocation comes from. With memory integrity on (the
// default on many Windows 11 machines) a driver is expected to keep its data
// in non-executable pool, and this driver never runs code from its data:
// non-executable non-paged pool, which Windows has from Windows 8 on, the
// oldest system the image is built for.
constexpr POOL_TYPE kDriverPoolType = NonPagedPoolNx;

// No driver file picks a pool type of its own or allocates untagged: from
// here on, naming one of these is a compile error in the Windows build.
#pragma GCC poison ExAllocatePool NonPagedPool NonPagedPoolExecute PagedPool

// Kernel code is Unicode throughout; ksmedia.h needs TCHAR for one structure.
typedef WCHAR TCHAR;

// The platform's pointer to constant untyped memory, which mingw-w64 declares
// only for user mode.
typedef const void* PCVOID;

// WCHAR is wchar_t here, which is 16 bits on Windows.
#define TXQ7_W(s) L##s
static_assert(sizeof(WCHAR) == 2, "WCHAR is 16 bits on the platform");

// The platform's assertion breaks into the kernel debugger in checked builds
// (DBG=1) and is compiled out otherwise. The free build's header definition
// drops the expression altogether, so a variable that only an assertion
// reads would become an unused-variable error; ours keeps the expression in
// an unevaluated operand instead, which still generates no code.
#if !defined(DBG) || !DBG
#undef NT_ASSERT
#define NT_ASSERT(e) ((void)sizeof((e) ? 1 : 0))
#endif

// The platform's wdm.h has offered ReadAcquire since the Windows 10 kits;
// mingw-w64's DDK lacks it. On x64 it is a plain load that the compiler may
// not move later accesses above.
#if defined(__MINGW32__)
FORCEINLINE LONG ReadAcquire(LONG const volatile* Source) {
    LONG value = *Source;
    __asm__ __volatile__("" ::: "memory");
    return value;
}
#endif
