#include "dmus/DMusStream.h"

void DMusStream::onUSBDataArrived(const UCHAR* pBytes, ULONG count) {
    if (!mIsCapture || mState != KSSTATE_RUN || mpAllocatorMXF == nullptr) {
        return;
    }
    // The queue's space is always whole packets, since both of its sides move
    // whole packets only, so what is dropped is whole packets too.
    const ULONG taken = mInQueue.write(pBytes, count);
    if (taken < count) {
        DbgPrint("DMusStream::onUSBDataArrived - InQueue overrun\n");
    }
    // Notified after an overrun as well: what was queued still wants reading.
    if (mpPort != nullptr && mpServiceGroup != nullptr) {
        mpPort->Notify(mpServiceGroup);
    }
}
