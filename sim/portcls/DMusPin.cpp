/*
 * Drives one stream on an application's behalf: it cuts MIDI bytes into events, walks the stream
 * through its states and answers its service requests from a DPC. Outgoing bytes pass through
 * eventsFromBytes() and then send(), which builds a chain in the port's allocator. For capture,
 * RequestService() counts the request and queues the DPC, and service() turns the count into a
 * PutMessage(NULL). The gate and the request count are shared by the DPC and setState() and are
 * touched only with interlocked calls.
 */
#include "sim/portcls/DMusPin.h"

#include "sim/kernel/Kernel.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

// A DPC serves the requests that arrive while it runs a few times over, then
// leaves the rest to a fresh DPC so that one stream cannot hold a processor.
constexpr int kServiceRoundsMax = 4;
// SetState waits for a running service call in 1 ms steps, at most this often.
constexpr int kGateTriesMax = 100000;

// Relies on KSSTATE being numbered in order: from STOP (0) towards RUN (3) the next is ACQUIRE
// (1). The two must differ, since equal states would step down.
KSSTATE stepToward(KSSTATE from, KSSTATE to) {
    return static_cast<KSSTATE>(from < to ? from + 1 : from - 1);
}

} // namespace

std::vector<AppEvent> eventsFromBytes(const std::vector<uint8_t>& bytes, uint16_t bufferBytes) {
    std::vector<AppEvent> events;
    AppEvent current;
    bool inSysEx = false;
    auto flush = [&] {
        if (!current.bytes.empty()) {
            events.push_back(std::move(current));
        }
        current = AppEvent{};
    };
    for (uint8_t b : bytes) {
        // Tested first, so that inSysEx survives: 90 3C F8 40 gives the events 90 3C, F8 and 40,
        // and an F7 after a clock byte still ends its SysEx.
        if (b >= 0xF8) {
            // A real-time byte is its own event; the message it interrupts
            // continues in the next one, in byte order.
            flush();
            AppEvent realTime;
            realTime.bytes.push_back(b);
            events.push_back(std::move(realTime));
            continue;
        }
        if (b >= 0x80) {
            if (inSysEx && b == 0xF7) {
                current.bytes.push_back(b);
                flush();
                inSysEx = false;
                continue;
            }
            flush();
            inSysEx = (b == 0xF0);
        }
        current.bytes.push_back(b);
        // With 4-byte buffers F0 01 02 03 F7 becomes F0 01 02 03 and a second event holding just
        // F7; inSysEx stays set across the cut.
        if (current.bytes.size() == bufferBytes) {
            flush();
        }
    }
    flush();
    return events;
}

DMusPin::DMusPin(DMusPort& port, PMXF pStream, PSERVICEGROUP pServiceGroup, bool capture)
    : mPort(port),
      mpStream(pStream),
      mpServiceGroup(pServiceGroup),
      mCapture(capture),
      mSink(static_cast<IAllocatorMXF*>(&port.allocator())) {
    KeInitializeDpc(&mDpc, &DMusPin::serviceDpc, this);
    if (mCapture && mpStream != nullptr) {
        mpStream->ConnectOutput(&mSink);
    }
    // Joined last: from here a service request may arrive, and by then the DPC is initialised and
    // the sink connected.
    if (mCapture && mpServiceGroup != nullptr) {
        mpServiceGroup->AddMember(this);
    }
}

DMusPin::~DMusPin() {
    if (!mClosed) {
        close();
    }
}

NTSTATUS DMusPin::QueryInterface(REFIID iid, PVOID* ppInterface) {
    if (ppInterface == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IServiceSink)) {
        *ppInterface = static_cast<IServiceSink*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *ppInterface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

ULONG DMusPin::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&mRefCount)); }
ULONG DMusPin::Release() { return static_cast<ULONG>(InterlockedDecrement(&mRefCount)); }

void DMusPin::RequestService() {
    // Counted before queueing, because inserting a DPC that is already queued does nothing; the
    // count is what keeps the request.
    InterlockedIncrement(&mRequests);
    KeInsertQueueDpc(&mDpc, nullptr, nullptr);
}

VOID DMusPin::serviceDpc(PKDPC, PVOID pContext, PVOID, PVOID) { static_cast<DMusPin*>(pContext)->service(); }

void DMusPin::service() {
    for (int round = 0; round < kServiceRoundsMax; ++round) {
        if (InterlockedCompareExchange(&mGate, 1, 0) != 0) {
            return; // SetState or another instance of this DPC; it looks again when done
        }
        // Takes the whole count at once, so three requests waiting here lead to one PutMessage.
        if (InterlockedExchange(&mRequests, 0) != 0 && mpStream != nullptr) {
            InterlockedIncrement(&mServiceCalls);
            mpStream->PutMessage(nullptr);
        }
        // The gate opens before the count is read again. A request whose DPC found the gate shut
        // left only its count behind, and the other order could miss it.
        InterlockedExchange(&mGate, 0);
        if (InterlockedCompareExchange(&mRequests, 0, 0) == 0) {
            return;
        }
    }
    KeInsertQueueDpc(&mDpc, nullptr, nullptr);
}

void DMusPin::takeGate() {
    for (int tries = 0; tries < kGateTriesMax; ++tries) {
        if (InterlockedCompareExchange(&mGate, 1, 0) == 0) {
            return;
        }
        // A negative interval is relative, in 100 ns units; 100000 tries of 1 ms make the 100 s of
        // the message below. The wait needs PASSIVE_LEVEL.
        LARGE_INTEGER interval;
        interval.QuadPart = -10000; // 1 ms
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
    Kernel::current().verifier().record("portcls.pin-gate",
                                        "a capture stream's PutMessage did not return within 100 s");
}

void DMusPin::giveGate() {
    InterlockedExchange(&mGate, 0);
    if (InterlockedCompareExchange(&mRequests, 0, 0) != 0) {
        KeInsertQueueDpc(&mDpc, nullptr, nullptr);
    }
}

void DMusPin::setState(KSSTATE state) {
    while (mState != state) {
        KSSTATE next = stepToward(mState, state);
        takeGate();
        if (mpStream != nullptr) {
            mpStream->SetState(next);
        }
        mState = next;
        giveGate();
    }
}

uint64_t DMusPin::serviceCalls() const {
    return static_cast<uint64_t>(InterlockedCompareExchange(const_cast<LONG volatile*>(&mServiceCalls), 0, 0));
}

bool DMusPin::send(const std::vector<AppEvent>& events, KIRQL irql) {
    if (events.empty()) {
        return true;
    }
    REFERENCE_TIME now = 0;
    mPort.clock().GetTime(&now);
    PDMUS_KERNEL_EVENT pHead = mPort.allocator().buildChain(events, now);
    if (pHead == nullptr) {
        return false;
    }
    if (mpStream == nullptr) {
        mPort.allocator().PutMessage(pHead);
        return false;
    }
    NT_ASSERT(irql == PASSIVE_LEVEL || irql == DISPATCH_LEVEL);
    if (irql == DISPATCH_LEVEL) {
        KIRQL oldIrql = KfRaiseIrql(DISPATCH_LEVEL);
        mpStream->PutMessage(pHead);
        KeLowerIrql(oldIrql);
    } else {
        mpStream->PutMessage(pHead);
    }
    return true;
}

bool DMusPin::sendBytes(const std::vector<uint8_t>& bytes, KIRQL irql) {
    return send(eventsFromBytes(bytes, mPort.allocator().GetBufferSize()), irql);
}

size_t DMusPin::write(std::span<const uint8_t> bytes, KIRQL irql) {
    const std::vector<AppEvent> events =
        eventsFromBytes(std::vector<uint8_t>(bytes.begin(), bytes.end()), mPort.allocator().GetBufferSize());
    size_t handed = 0;
    for (size_t first = 0; first < events.size(); first += kWriteChainEventsMax) {
        const size_t end = std::min(events.size(), first + kWriteChainEventsMax);
        const std::vector<AppEvent> chain(events.begin() + long(first), events.begin() + long(end));
        // 40 events go as chains of 16, 16 and 8. If the third cannot be built, the result covers
        // the first 32 events, an unbroken prefix of the input.
        if (!send(chain, irql)) {
            break;
        }
        for (const AppEvent& event : chain) {
            handed += event.bytes.size();
        }
    }
    return handed;
}

void DMusPin::close() {
    if (mClosed) {
        return;
    }
    mClosed = true;
    // The order matters: the stream stops while its sink and group are still attached, leaving the
    // group ends new requests, and the flushes let a running DPC finish before the stream it calls
    // is released.
    setState(KSSTATE_STOP);
    if (mCapture && mpStream != nullptr) {
        mpStream->DisconnectOutput(&mSink);
    }
    if (mpServiceGroup != nullptr) {
        if (mCapture) {
            mpServiceGroup->RemoveMember(this);
        }
        // A DPC that ran as the member left may have queued itself again.
        KeFlushQueuedDpcs();
        KeFlushQueuedDpcs();
        mpServiceGroup->Release();
        mpServiceGroup = nullptr;
    }
    if (mpStream != nullptr) {
        mpStream->Release();
        mpStream = nullptr;
    }
}

} // namespace sim
