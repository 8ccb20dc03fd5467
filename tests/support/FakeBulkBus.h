// A minimal bus under a test PDO for the transfer engine's unit tests: it
// keeps every bulk IN and OUT request it is sent, in arrival order, and the
// test decides when and how each completes (with data, an error or a cancel,
// pended or inside IofCallDriver). The full simulated USB bus serves the
// scenario tests; this one gives the exact interleavings the engine's races
// need.
#pragma once

#include "platform/Kernel.h"
#include "platform/Usb.h"

#include "sim/kernel/Kernel.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace txq7test {

class FakeBulkBus {
public:
    FakeBulkBus();
    ~FakeBulkBus();

    PDEVICE_OBJECT pdo() const { return mpPdo; }

    // Requests held at the bus, oldest first.
    size_t heldIn() const { std::lock_guard<std::mutex> lock(mMutex); return mIn.size(); }
    size_t heldOut() const { std::lock_guard<std::mutex> lock(mMutex); return mOut.size(); }
    PIRP inAt(size_t i) const { std::lock_guard<std::mutex> lock(mMutex); return mIn.at(i); }

    // Completes the oldest held read with these bytes (at DISPATCH_LEVEL on
    // the calling thread), or with an error status and no data; the URB
    // carries the bus's own status beside it.
    void completeIn(const std::vector<uint8_t>& bytes, NTSTATUS status = STATUS_SUCCESS,
                    USBD_STATUS urbStatus = USBD_STATUS_SUCCESS);
    // Completes the held read at index i (not necessarily the oldest).
    void completeInAt(size_t i, const std::vector<uint8_t>& bytes, NTSTATUS status = STATUS_SUCCESS,
                      USBD_STATUS urbStatus = USBD_STATUS_SUCCESS);
    // Completes the oldest held write.
    void completeOut(NTSTATUS status = STATUS_SUCCESS);
    // Real-thread use: takes the oldest held read and fills it with what
    // next() gives for it, both under the bus's lock, so the data follows
    // the order in which the reads arrived; then completes it outside the
    // lock. False when no read was held.
    bool completeOldestIn(const std::function<std::vector<uint8_t>(ULONG capacity)>& next);

    // Every write the bus was sent, with its bytes, in order; and the IRP of
    // every write and read, in order of arrival. Copies, taken under the lock.
    std::vector<std::vector<uint8_t>> writes() const { std::lock_guard<std::mutex> lock(mMutex); return mWrites; }
    std::vector<PIRP> writeIrps() const { std::lock_guard<std::mutex> lock(mMutex); return mWriteIrps; }
    std::vector<PIRP> readIrps() const { std::lock_guard<std::mutex> lock(mMutex); return mReadIrps; }

    // Behaviour switches, all off by default.
    bool completeOutInline = false;  // writes complete inside IofCallDriver
    NTSTATUS inlineOutStatus = STATUS_SUCCESS;
    bool completeInInline = false;   // reads complete inside IofCallDriver, empty
    bool ignoreCancel = false;       // a cancel leaves the request held
    // Called inside the dispatch routine, after a request was taken.
    std::function<void(PIRP)> onSubmit;
    // The deepest nesting of inline write completions seen: 1 when every
    // write was submitted outside the completion of the one before it.
    unsigned outInlineDepthMax() const { return mOutInlineDepthMax; }

    // Completes every held request as cancelled (for a test's clean end).
    void cancelAllHeld();

private:
    NTSTATUS dispatch(PIRP pIrp);
    void finish(PIRP pIrp, NTSTATUS status, ULONG_PTR information);
    PIRP popIn(size_t i);
    PIRP popOut();
    static VOID NTAPI cancelRoutine(PDEVICE_OBJECT pDevice, PIRP pIrp);
    bool take(std::deque<PIRP>& queue, PIRP pIrp);

    // Guards the queues and records only, never across a call into the
    // kernel (a completion may submit again on this thread).
    mutable std::mutex mMutex;
    PDEVICE_OBJECT mpPdo = nullptr;
    std::deque<PIRP> mIn;
    std::deque<PIRP> mOut;
    std::vector<std::vector<uint8_t>> mWrites;
    std::vector<PIRP> mWriteIrps;
    std::vector<PIRP> mReadIrps;
    // Inline completions on the submitting thread only (virtual time).
    unsigned mOutInlineDepth = 0;
    unsigned mOutInlineDepthMax = 0;
    static FakeBulkBus* spCurrent; // the cancel routine's way back; one bus per test
};

} // namespace txq7test
