// The x64 sizes that our own declarations (platform/decl) promise, asserted
// here against the real headers. Built into the Windows image only, so a
// layout that the simulation gets wrong fails the cross-build rather than a
// machine. Keep the list equal to the static_asserts in platform/decl/*.h.
#include "platform/Kernel.h"
#include "platform/Usb.h"
#include "platform/PortCls.h"

// platform/decl/Types.h
static_assert(sizeof(WCHAR) == 2, "WCHAR");
static_assert(sizeof(LARGE_INTEGER) == 8, "LARGE_INTEGER");
static_assert(sizeof(GUID) == 16, "GUID");
