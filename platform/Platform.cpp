// Compiles every platform header in the driver's own dialect (C++17, no
// exceptions, no RTTI), so a declaration that only builds as C++20 fails here.
#include "platform/Kernel.h"
#include "platform/Usb.h"
#include "platform/PortCls.h"
