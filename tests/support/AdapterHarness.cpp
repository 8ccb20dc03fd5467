#include "support/AdapterHarness.h"

namespace txq7test {

USBMidiAdapterBase* allocateAdapter() {
    return static_cast<USBMidiAdapterBase*>(ExAllocatePool(NonPagedPool, sizeof(USBMidiAdapterBase)));
}

void freeAdapter(USBMidiAdapterBase* pAdapter) {
    // The device extension's reference is the only one: its release stops
    // the adapter, tears it down and frees it.
    NT_ASSERT(pAdapter->mRefCount == 1);
    pAdapter->release();
}

} // namespace txq7test
