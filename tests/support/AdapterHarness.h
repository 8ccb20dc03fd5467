// An adapter as the port installation makes it, for tests of its parts:
// allocated from pool without zeroing, initialised by the code under test,
// and torn down by hand afterwards (slots, output queues, PDO reference,
// link name, memory) so a test of one part leaks nothing.
#pragma once

#include "adapter/USBMidiAdapterBase.h"

namespace txq7test {

// Fresh pool memory for one adapter, holding the pool's fill pattern.
USBMidiAdapterBase* allocateAdapter();

// Undoes what initBase and init set up and frees the adapter. Waits for
// nothing: the adapter must have no transfer in flight.
void freeAdapter(USBMidiAdapterBase* pAdapter);

} // namespace txq7test
