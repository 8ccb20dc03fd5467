// The one seed behind every randomised test: TXQ7_SEED when set, else a fixed
// default, so a run is repeatable and a failure names what reproduces it.
#pragma once

#include <cstdint>
#include <string>

namespace txq7test {

// The seed for this test run.
uint64_t testSeed();

// "TXQ7_SEED=<seed>", for failure messages (SCOPED_TRACE(seedTrace())).
std::string seedTrace();

} // namespace txq7test
