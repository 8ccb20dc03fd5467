// Port-class services: the kernel-streaming and port-class descriptor tables,
// the DirectMusic event, and the COM-style interfaces of the port, miniport,
// streams, allocator, service group and clock. See platform/Kernel.h for how
// the Windows and simulation builds differ.
#pragma once

#include "platform/Kernel.h"

#if defined(TXQ7_WDK)
#include "platform/wdk/PortCls.h"
#else
#include "platform/decl/Ks.h"
#include "platform/decl/PortCls.h"
#include "platform/decl/DMusic.h"
#endif
