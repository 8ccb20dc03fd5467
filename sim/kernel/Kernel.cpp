// The simulated kernel: filled in by the kernel simulation.
#include "platform/Kernel.h"
