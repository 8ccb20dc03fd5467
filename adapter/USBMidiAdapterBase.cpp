// USBMidiAdapterBase::initBase: the first step of every adapter's set-up.
#include "adapter/USBMidiAdapterBase.h"

void USBMidiAdapterBase::initBase(PDEVICE_OBJECT pPDO) {
    mRefCount = 1; // the device extension's reference
    mTerminated = 0;
    mpPDO = pPDO;
    if (mpPDO != nullptr) {
        ObfReferenceObject(mpPDO);
    }
    mLinkName.Length = 0;
    mLinkName.MaximumLength = 0;
    mLinkName.Buffer = nullptr;
    mInPending = 0;
    mOutBusy = 0;
    mpSpareIrp = nullptr;
    mActiveStreams = 0;
    RtlZeroMemory(&mInPipe, sizeof mInPipe);
    RtlZeroMemory(&mOutPipe, sizeof mOutPipe);
    KeInitializeEvent(&mInIdle, NotificationEvent, FALSE);
    KeInitializeEvent(&mOutIdle, NotificationEvent, FALSE);
    initEngine();
    initRecovery();
    // A slot whose set-up fails simply never carries a transfer: its prepare
    // operations give NULL.
    for (ULONG slot = 0; slot < kInSlots; ++slot) {
        mInTransfers[slot].init(this, mpPDO);
    }
    for (ULONG slot = 0; slot < kOutSlots; ++slot) {
        mOutTransfers[slot].init(this, mpPDO);
    }
}
