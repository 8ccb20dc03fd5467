// The simulated port's capture pin under real concurrency: threads at
// DISPATCH_LEVEL notify the stream's service group over and over while the
// test thread walks the stream through its states. The oracle: the stream
// never sees two of its calls at once (a service call beside SetState, or two
// service calls), and a notification that came last is answered. Under
// ThreadSanitizer (label concurrency).
#include "sim/portcls/DMusPin.h"
#include "sim/portcls/DMusPort.h"

#include "support/KernelFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace txq7test;

namespace {

constexpr int kNotifiers = 3;
constexpr int kNotifiesEach = 2000;
constexpr int kStateRounds = 200;

class OverlapCheckingStream final : public IMXF {
public:
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID, PVOID* ppInterface) override {
        *ppInterface = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++references); }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--references); }
    NTSTATUS STDMETHODCALLTYPE SetState(KSSTATE) override {
        enter();
        leave();
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE PutMessage(PDMUS_KERNEL_EVENT) override {
        enter();
        ++services;
        leave();
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE ConnectOutput(PMXF) override { return STATUS_SUCCESS; }
    NTSTATUS STDMETHODCALLTYPE DisconnectOutput(PMXF) override { return STATUS_SUCCESS; }

    std::atomic<int> references{1};
    std::atomic<bool> overlapped{false};
    int services = 0; // touched only inside a call, which never overlaps another

private:
    void enter() {
        if (mInside.fetch_add(1) != 0) {
            overlapped = true;
        }
    }
    void leave() { mInside.fetch_sub(1); }

    std::atomic<int> mInside{0};
};

class DMusPinConcurrency : public RealTimeKernelTest {};

} // namespace

TEST_F(DMusPinConcurrency, ServiceCallsNeverOverlapEachOtherOrSetState) {
    sim::DMusPort port;
    runMain([&] {
        OverlapCheckingStream stream;
        PSERVICEGROUP pGroup = nullptr;
        ASSERT_EQ(PcNewServiceGroup(&pGroup, nullptr), STATUS_SUCCESS);
        {
            sim::DMusPin pin(port, &stream, pGroup, true);
            std::vector<std::thread> notifiers;
            for (int n = 0; n < kNotifiers; ++n) {
                notifiers.emplace_back([&] {
                    for (int i = 0; i < kNotifiesEach; ++i) {
                        scheduler().runAtIrql(DISPATCH_LEVEL, [&] { port.Notify(pGroup); });
                    }
                });
            }
            for (int round = 0; round < kStateRounds; ++round) {
                pin.setState(round % 2 == 0 ? KSSTATE_RUN : KSSTATE_PAUSE);
            }
            for (std::thread& thread : notifiers) {
                thread.join();
            }
            uint64_t before = pin.serviceCalls();
            port.Notify(pGroup);
            for (int tries = 0; tries < 1000 && pin.serviceCalls() == before; ++tries) {
                LARGE_INTEGER wait = relativeMs(1);
                KeDelayExecutionThread(KernelMode, FALSE, &wait);
            }
            EXPECT_GT(pin.serviceCalls(), before) << "the last notification is answered";
            pin.close();
        }
        EXPECT_FALSE(stream.overlapped.load());
        EXPECT_EQ(stream.references.load(), 0);
    });
    port.checkAtEnd();
}
