/*
 * Builds a fresh simulated kernel for each test, runs test bodies on its scheduler and judges the
 * verifier's records at the end. SetUp must come first, since the accessors dereference the kernel
 * it creates. Misuses a test expects are consumed from the verifier, so whatever remains at
 * teardown fails the test.
 */
#include "support/KernelFixture.h"

namespace txq7test {

sim::KernelOptions KernelTest::kernelOptions() const { return {}; }

sim::KernelOptions RealTimeKernelTest::kernelOptions() const {
    sim::KernelOptions options;
    options.clock = sim::Clock::Real;
    // The limit counts 100 ns units, of which 10,000,000 make a second.
    options.virtualTimeLimit100ns = 120ull * 10'000'000ull; // two minutes of real time
    return options;
}

void KernelTest::SetUp() {
    mpKernel = std::make_unique<sim::Kernel>(kernelOptions());
    mpScope = std::make_unique<sim::Kernel::Scope>(*mpKernel);
}

void KernelTest::TearDown() {
    if (!mTearDownSteps.empty()) {
        // Moved out first, so a step that calls atTearDown cannot disturb this iteration; a step
        // queued that way is not run.
        auto steps = std::move(mTearDownSteps);
        runMain([&] {
            for (auto& step : steps) {
                step();
            }
        });
    }
    // The leak check adds records of its own, so it precedes the expected-at-end checks, which in
    // turn must consume theirs before the verifier is tested for being clean.
    mpKernel->checkLeaks();
    for (const std::string& check : mExpectedAtEnd) {
        EXPECT_TRUE(verifier().consume(check)) << "expected a verifier record '" << check << "' at the end of the run";
    }
    if (!verifier().clean()) {
        ADD_FAILURE() << "the verifier recorded misuses:\n" << verifier().report();
    }
    // The scope refers to the kernel, so it goes first.
    mpScope.reset();
    mpKernel.reset();
}

void KernelTest::runMain(std::function<void()> body) {
    runMainExpecting(sim::RunResult::Finished, std::move(body));
}

sim::RunResult KernelTest::runMainExpecting(sim::RunResult expected, std::function<void()> body) {
    sim::RunResult result = scheduler().runMain(std::move(body));
    EXPECT_EQ(result, expected) << "the run ended with " << sim::toString(result) << "\n" << verifier().report();
    return result;
}

void KernelTest::expectVerifierRecord(const std::string& check) {
    EXPECT_TRUE(verifier().consume(check)) << "expected a verifier record '" << check << "'; records:\n"
                                           << verifier().report();
}

void KernelTest::expectVerifierRecordAtEnd(const std::string& check) { mExpectedAtEnd.push_back(check); }

LARGE_INTEGER relativeMs(int64_t ms) {
    LARGE_INTEGER time;
    // 5 ms becomes -50,000.
    time.QuadPart = -ms * 10'000;
    return time;
}

} // namespace txq7test
