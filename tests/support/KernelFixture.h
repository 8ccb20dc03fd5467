// The test fixture every test of the simulated platform and the driver uses:
// one simulated kernel per test, installed as current, with the test body run
// as the main simulated PASSIVE_LEVEL thread, and a verifier check at the end.
//
//   TEST_F(KernelTest, Something) {
//       runMain([&] {
//           KEVENT event;
//           KeInitializeEvent(&event, NotificationEvent, FALSE);
//           ...
//       });
//   }
//
// TearDown runs what atTearDown() queued (as a simulated thread, so it may
// wait), then the kernel's leak checks, and fails the test on any verifier
// record the test did not expect. Subclasses change the kernel through
// kernelOptions() (RealTimeKernelTest runs on the real clock).
#pragma once

#include "sim/kernel/Kernel.h"
#include "sim/kernel/Scheduler.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace txq7test {

class KernelTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The options the kernel is built with; the default is virtual time, two
    // processors and the default limits.
    virtual sim::KernelOptions kernelOptions() const;

    sim::Kernel& kernel() { return *mpKernel; }
    sim::Scheduler& scheduler() { return mpKernel->scheduler(); }
    sim::Verifier& verifier() { return mpKernel->verifier(); }

    // Runs body as the main simulated thread and drives the scheduler until
    // every simulated thread ended (what the body spawned included). Fails
    // the test unless the run finished; call it more than once if need be.
    void runMain(std::function<void()> body);
    // The same, for a test that expects the run to end otherwise.
    sim::RunResult runMainExpecting(sim::RunResult expected, std::function<void()> body);

    // Consumes one verifier record of this check, failing the test if there
    // is none: the way a test plants a misuse and proves it is caught.
    void expectVerifierRecord(const std::string& check);
    // The same for a record that only the end-of-run leak check makes.
    void expectVerifierRecordAtEnd(const std::string& check);

    // Declares p left behind on purpose: the leak checks skip it.
    void leaveBehind(const void* p) { verifier().allowLeak(p); }
    // Queues a release step that TearDown runs (on a simulated thread) before
    // the leak checks, in the order queued.
    void atTearDown(std::function<void()> release) { mTearDownSteps.push_back(std::move(release)); }

    // Virtual time in milliseconds, for assertions on when things happened.
    double nowMs() const { return double(mpKernel->scheduler().now100ns()) / 10'000.0; }

private:
    std::unique_ptr<sim::Kernel> mpKernel;
    std::unique_ptr<sim::Kernel::Scope> mpScope;
    std::vector<std::function<void()>> mTearDownSteps;
    std::vector<std::string> mExpectedAtEnd;
};

// The same fixture on the real clock, with real threads for the processors.
class RealTimeKernelTest : public KernelTest {
protected:
    sim::KernelOptions kernelOptions() const override;
};

// A relative time-out in the platform's 100 ns units (negative = relative).
LARGE_INTEGER relativeMs(int64_t ms);

} // namespace txq7test
