// Fuzz target for the split of a received bulk IN buffer: arbitrary bytes
// (at most one transfer's worth, in a buffer of exactly their size) are
// split by cable and fanned out to eight capture streams. The split must
// never read past the whole packets it was given (ASan), must hand each
// port exactly the packets of its cable in the order received, with one
// delivery per run of consecutive packets, and must drop the packets of
// cables 8 to 15 and a trailing partial packet.
#include "adapter/InputSplit.h"
#include "midi/DmusStreamArray.h"

#include "sim/kernel/Kernel.h"
#include "tests/support/RealClockKernel.h"
#include "tests/support/StreamDoubles.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "input split fuzz: %s\n", what);
        std::abort();
    }
}

struct World {
    World() {
        for (ULONG port = 0; port < kPortsMax; ++port) {
            arrays[port].init(false);
            ports[port] = std::make_unique<txq7test::NotifyCountingPort>();
            streams[port] = txq7test::makeTestStream(true, ports[port].get());
            streams[port]->mPortIndex = port;
            arrays[port].addStream(streams[port].get());
        }
    }
    txq7test::RealClockKernel kernel; // first: made before and gone after the rest
    DmusStreamArray arrays[kPortsMax];
    std::unique_ptr<txq7test::NotifyCountingPort> ports[kPortsMax];
    txq7test::TestStreamPtr streams[kPortsMax];
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size) {
    static World* pWorld = new World();
    if (size > kTransferBytesMax) {
        return 0;
    }
    auto copy = std::make_unique<UCHAR[]>(size == 0 ? 1 : size);
    std::memcpy(copy.get(), pData, size);

    // What each port should get, and in how many runs.
    std::vector<UCHAR> expected[kPortsMax];
    int runs[kPortsMax] = {};
    ULONG previousCable = kCablesMax;
    for (size_t i = 0; i + 4 <= size; i += 4) {
        const ULONG cable = pData[i] >> 4;
        if (cable < kPortsMax) {
            expected[cable].insert(expected[cable].end(), pData + i, pData + i + 4);
            runs[cable] += cable != previousCable ? 1 : 0;
        }
        previousCable = cable;
    }
    for (auto& pPort : pWorld->ports) {
        pPort->notifies.store(0);
    }

    const ULONG delivered = splitInputByCable(copy.get(), ULONG(size), pWorld->arrays);

    ULONG total = 0;
    for (ULONG port = 0; port < kPortsMax; ++port) {
        std::vector<UCHAR> got = txq7test::drainInput(pWorld->streams[port].get());
        require(got == expected[port], "a port got other packets than its cable's, or out of order");
        require(pWorld->ports[port]->notifies.load() == runs[port], "not one delivery per run");
        total += ULONG(got.size());
    }
    require(delivered == total, "the split's count differs from what was delivered");
    return 0;
}
