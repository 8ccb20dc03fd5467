// PendingEventList: a render stream's backlog of events not yet fully sent,
// in arrival order, with its one-shot retry timer. The members only; the
// operations come with the render path.
#pragma once

#include "platform/Kernel.h"
#include "platform/PortCls.h"

class PendingEventList {
public:
    PDMUS_KERNEL_EVENT mpPrivateHead; // events in sending order; the pump's and the stop's
    PDMUS_KERNEL_EVENT mpPushHead;    // events in arrival order; changed by interlocked exchange only
    volatile LONG mPumpBusy;          // callers inside the pump section; the one raising it to 1 pumps
    UCHAR mStopping;                  // a stop is in progress
    KTIMER mRetryTimer;               // one-shot retry timer
    KDPC mRetryDpc;                   // the timer's DPC
};
