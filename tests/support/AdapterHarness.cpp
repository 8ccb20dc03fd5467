#include "support/AdapterHarness.h"

namespace txq7test {

USBMidiAdapterBase* allocateAdapter() {
    return static_cast<USBMidiAdapterBase*>(ExAllocatePool(NonPagedPool, sizeof(USBMidiAdapterBase)));
}

void freeAdapter(USBMidiAdapterBase* pAdapter) {
    for (UsbTransfer& slot : pAdapter->mInTransfers) {
        slot.free();
    }
    for (UsbTransfer& slot : pAdapter->mOutTransfers) {
        slot.free();
    }
    for (ULONG port = 0; port < kPortsMax; ++port) {
        pAdapter->mCaptureArrays[port].freeOutQ();
        pAdapter->mRenderArrays[port].freeOutQ();
    }
    if (pAdapter->mpPDO != nullptr) {
        ObfDereferenceObject(pAdapter->mpPDO);
        pAdapter->mpPDO = nullptr;
    }
    if (pAdapter->mLinkName.Buffer != nullptr) {
        RtlFreeUnicodeString(&pAdapter->mLinkName);
    }
    ExFreePoolWithTag(pAdapter, 0);
}

} // namespace txq7test
