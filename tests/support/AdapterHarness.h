// An adapter as the port installation makes it, for tests of its parts:
// allocated from pool without zeroing, initialised by the code under test,
// and given back through its last reference afterwards, so a test of one
// part leaks nothing.
#pragma once

#include "adapter/USBMidiAdapterBase.h"

namespace txq7test {

// Fresh pool memory for one adapter, holding the pool's fill pattern.
USBMidiAdapterBase* allocateAdapter();

// Releases the adapter's only reference: stop, teardown and free. PASSIVE_LEVEL.
void freeAdapter(USBMidiAdapterBase* pAdapter);

} // namespace txq7test
