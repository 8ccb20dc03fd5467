// The stream registry: registered streams sit in the stream array of their
// port and direction, and the first registration on the adapter starts the
// reading of the bulk IN endpoint.
#include "adapter/USBMidiAdapterBase.h"

#include "dmus/DMusStream.h"

DmusStreamArray* USBMidiAdapterBase::arrayOf(const DMusStream* pStream) {
    if (pStream == NULL || pStream->mPortIndex >= kPortsMax) {
        return NULL;
    }
    return pStream->mIsCapture ? &mCaptureArrays[pStream->mPortIndex] : &mRenderArrays[pStream->mPortIndex];
}

VOID USBMidiAdapterBase::registerStream(DMusStream* pStream) {
    DmusStreamArray* pArray = arrayOf(pStream);
    if (pArray == NULL) {
        return;
    }
    if (!pArray->addStream(pStream)) {
        return;
    }
    setStreamActive(TRUE);
    kickOutput();
}

VOID USBMidiAdapterBase::unregisterStream(DMusStream* pStream) {
    DmusStreamArray* pArray = arrayOf(pStream);
    if (pArray == NULL) {
        return;
    }
    // Delivery holds mInputLock for the whole split of a read, and the
    // array's own lock for each fan-out; taking the adapter's lock first
    // keeps the order, and once it is released no delivery to the removed
    // stream is running, so the stream may be freed.
    KIRQL oldIrql;
    KeAcquireSpinLock(&mInputLock, &oldIrql);
    const BOOLEAN removed = pArray->removeStream(pStream);
    KeReleaseSpinLock(&mInputLock, oldIrql);
    if (removed) {
        setStreamActive(FALSE);
    }
}

VOID USBMidiAdapterBase::setStreamActive(BOOLEAN on) {
    if (!on) {
        InterlockedDecrement(&mActiveStreams);
        return;
    }
    if (InterlockedIncrement(&mActiveStreams) != 1) {
        return;
    }
    // Counted like a routine: the input service this thread may end up
    // running touches the slots, which teardown must not free under it.
    InterlockedIncrement(&mRoutinesRunning);
    for (ULONG i = 0; i < kInReadsInFlight; ++i) {
        serviceInput(NULL);
    }
    InterlockedDecrement(&mRoutinesRunning);
}
