// DMusStream: construction and teardown, IUnknown, the state changes with
// registration, the sink connection, the input entry, and the render path
// (accepting events, the pump, the retry timer). The capture decoder is in
// DMusStreamCapture.cpp.
#include "dmus/DMusStream.h"

#include "adapter/USBMidiAdapterBase.h"
#include "dmus/DMusMiniport.h"
#include "usb/KernelWait.h"

static_assert(sizeof(KSSTATE) == sizeof(LONG), "mState is published by interlocked exchange");

DMusStream::DMusStream(DMusMiniport* pMiniport, USBMidiAdapterBase* pAdapter, ULONG portIndex, LONG cableOffset,
                       BOOLEAN isCapture, PAllocatorMXF pAllocatorMXF, PPORTDMUS pPort, PMASTERCLOCK pMasterClock) {
    mPortIndex = portIndex;
    mEncoder.init(pAdapter, this, &USBMidiAdapterBase::queueRenderPacket,
                  static_cast<ULONG>(static_cast<LONG>(portIndex & 0xFF) + cableOffset));
    mIsCapture = isCapture ? 1 : 0;
    mRegistered = 0;
    mpMiniport = pMiniport;
    mpPort = pPort;
    mpAdapter = pAdapter;
    if (mpMiniport != nullptr) {
        mpMiniport->AddRef();
    }
    if (mpPort != nullptr) {
        mpPort->AddRef();
    }
    if (mpAdapter != nullptr) {
        mpAdapter->addRef();
    }
    mpAllocatorMXF = pAllocatorMXF;
    mpSinkMXF = pAllocatorMXF;
    if (mpAllocatorMXF != nullptr) {
        mpAllocatorMXF->AddRef();
    }
    mpMasterClock = pMasterClock;
    if (mpMasterClock != nullptr) {
        mpMasterClock->AddRef();
    }
    mState = KSSTATE_STOP;
    mInDrainBusy = 0;
    mRenderRefusals = 0;
    mRenderRetries = 0;
    resetCaptureDecoder();
    mPending.init(&DMusStream::onRetryTimer, this);
    // The stream keeps the one reference the group comes with; NewStream
    // hands the port a further one of its own. Taking another here would
    // leave the group alive for ever.
    mpServiceGroup = nullptr;
    PcNewServiceGroup(&mpServiceGroup, nullptr);
    if (mpServiceGroup != nullptr && mpPort != nullptr) {
        mpPort->RegisterServiceGroup(mpServiceGroup);
    }
}

DMusStream::~DMusStream() {
    // The backlog stops for good first: once no pump and no retry DPC can
    // run, the stream cannot send again, so the unregistration below clears
    // any SysEx ownership of the cable for good.
    mPending.shutdown(mpAllocatorMXF);
    if (mpAdapter != nullptr) {
        mpAdapter->unregisterStream(this);
    }
    mRegistered = 0;
    releaseReferences();
}

void DMusStream::releaseReferences() {
    if (mpMiniport != nullptr) {
        InterlockedDecrement(mIsCapture ? &mpMiniport->mCaptureStreams : &mpMiniport->mRenderStreams);
        mpMiniport->Release();
        mpMiniport = nullptr;
    }
    if (mpAdapter != nullptr) {
        mpAdapter->release();
        mpAdapter = nullptr;
    }
    releaseInterface(mpAllocatorMXF);
    mpSinkMXF = nullptr; // never counted
    releaseInterface(mpMasterClock);
    releaseInterface(mpServiceGroup);
    releaseInterface(mpPort);
}

NTSTATUS DMusStream::QueryInterface(REFIID iid, PVOID* ppInterface) {
    if (ppInterface == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMXF)) {
        *ppInterface = static_cast<IMXF*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *ppInterface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

ULONG DMusStream::AddRef() { return static_cast<ULONG>(RefCounted::AddRef()); }

ULONG DMusStream::Release() { return static_cast<ULONG>(RefCounted::Release()); }

KSSTATE DMusStream::readState() const {
    return static_cast<KSSTATE>(ReadAcquire(reinterpret_cast<LONG const volatile*>(&mState)));
}

void DMusStream::publishState(KSSTATE state) {
    InterlockedExchange(reinterpret_cast<LONG volatile*>(&mState), static_cast<LONG>(state));
}

NTSTATUS DMusStream::SetState(KSSTATE state) {
    if (state == mState) {
        return STATUS_SUCCESS;
    }
    switch (state) {
    case KSSTATE_STOP:
    case KSSTATE_ACQUIRE:
    case KSSTATE_PAUSE:
        publishState(state);
        setRunning(FALSE);
        break;
    case KSSTATE_RUN:
        // The port's DPC may be draining the queue right now: the reset waits
        // for that drain and keeps new ones off until it is done. A drain
        // that never ends leaves the queue as it is rather than resetting it
        // under the reader.
        if (holdCaptureDrain()) {
            resetCaptureDecoder();
            releaseCaptureDrain();
        }
        publishState(KSSTATE_RUN);
        setRunning(TRUE);
        if (!mIsCapture) {
            pumpOnEnteringRun();
        }
        break;
    default:
        setRunning(FALSE);
        publishState(state);
        break;
    }
    return STATUS_SUCCESS;
}

void DMusStream::setRunning(BOOLEAN run) {
    if (!run) {
        // The close of an open SysEx runs inside the stop, while the stop
        // holds the gate: once the stop has given the gate back, a
        // PutMessage may take it at any moment (a legal overlap), and the
        // close could find it busy just before the cable is given up.
        const BOOLEAN leavingRun = mRegistered != 0 && !mIsCapture;
        mPending.stop(mpAllocatorMXF, [this, leavingRun] {
            if (leavingRun) {
                closeSysExOnLeavingRun();
            }
        });
    }
    const UCHAR registered = run ? 1 : 0;
    if (registered == mRegistered) {
        return;
    }
    mRegistered = registered;
    if (mpAdapter == nullptr) {
        return;
    }
    if (run) {
        mpAdapter->registerStream(this);
    } else {
        mpAdapter->unregisterStream(this);
    }
}

// A SysEx the stream began is open on the wire, and the rest of it has just
// gone back with the backlog. Leaving the registry frees the cable, so the
// SysEx is closed first: otherwise the next stream's message lands inside
// it, and what this stream sends after RUN again would continue it behind
// that message. A full queue refuses the closing packet for now; it is
// tried again while the queue drains, as long as the stop may wait for a
// pump, and then the SysEx is abandoned: the wire may show it cut short,
// but the stream's later bytes no longer continue it. Runs with the gate
// held by the stop, so the encoder is this caller's.
void DMusStream::closeSysExOnLeavingRun() {
    if (mEncoder.mSysExState != 2) {
        return;
    }
    for (LONG sleeps = 0; !mEncoder.flushSysEx(); ++sleeps) {
        if (sleeps == PendingEventList::kStopSleepsMax) {
            mEncoder.abandonSysEx();
            return;
        }
        sleepMs(static_cast<LONG>(PendingEventList::kStopSleepMs));
    }
    kickRenderOutput();
}

// Events put outside KSSTATE_RUN wait in the backlog, and no later call need
// come to send them (the last Note Off of a song put just before RUN), so
// entering RUN pumps them. Should another caller hold the gate, it may have
// looked at the state before RUN was published and leave without taking
// them up; the retry timer then sends them.
void DMusStream::pumpOnEnteringRun() {
    if (mPending.enterPump()) {
        pumpWhileHolding();
    } else {
        mPending.armRetry(kRenderRetryMs);
    }
}

NTSTATUS DMusStream::PutMessage(PDMUS_KERNEL_EVENT pChain) {
    if (mIsCapture) {
        if (mpAllocatorMXF != nullptr) {
            drainInQueue();
        }
        return STATUS_SUCCESS;
    }
    // accept hands the chain straight back while a stop is under way, and
    // otherwise pushes it; TRUE means this caller holds the gate.
    if (mPending.accept(pChain, mpAllocatorMXF)) {
        pumpWhileHolding();
    }
    return STATUS_SUCCESS;
}

void DMusStream::pumpWhileHolding() {
    // Outside KSSTATE_RUN the pump takes nothing, so the events pushed
    // meanwhile are left where they are (entering KSSTATE_RUN sends them)
    // instead of being taken up again and again.
    do {
        pump();
    } while (mPending.leavePump(readState() == KSSTATE_RUN));
}

void DMusStream::pump() {
    if (readState() != KSSTATE_RUN) {
        return;
    }
    // Bytes that went back unsent will never reach the encoder: a running
    // status or a half-collected message it still holds would otherwise
    // read the next bytes as data of a message nobody sent. A SysEx whose
    // head is on the wire is closed, never just forgotten (this pump may
    // have looked at the state just before a stop began, and the stop's own
    // close then finds nothing to close); while the queue refuses the close
    // it stays open for the stop or the next status byte to close.
    BOOLEAN queued = FALSE;
    if (mPending.takeHandedBackUnsent() && (mEncoder.mSysExState != 2 || (queued = mEncoder.flushSysEx()))) {
        mEncoder.reset();
    }
    mPending.pumpEvents(
        mpAllocatorMXF, [this] { return readState() == KSSTATE_RUN; },
        [this, &queued](const UCHAR* pBytes, ULONG count) {
            // The encoder stops at the first packet its sink refuses, so a
            // short count is exactly one refused offer. Bytes taken may have
            // queued packets (or only been collected): either way one kick
            // after the pass covers them.
            const ULONG taken = mEncoder.encodeEvent(pBytes, count);
            queued |= taken != 0;
            if (taken < count) {
                InterlockedIncrement(&mRenderRefusals);
            }
            return taken;
        });
    // A pump held past the stop's wait finds the stream gone from KSSTATE_RUN
    // and its SysEx not closed by the stop: as the gate's holder it closes
    // it now, if the queue takes the packet, rather than leave it open.
    if (mEncoder.mSysExState == 2 && readState() != KSSTATE_RUN && mEncoder.flushSysEx()) {
        queued = TRUE;
    }
    if (queued) {
        kickRenderOutput();
    }
}

// The encoder's sink queues packets without kicking the output: whoever
// encoded kicks once afterwards.
void DMusStream::kickRenderOutput() {
    if (mpAdapter != nullptr) {
        mpAdapter->kickOutput();
    }
}

VOID DMusStream::onRetryTimer(PKDPC, PVOID pContext, PVOID, PVOID) {
    DMusStream* pStream = static_cast<DMusStream*>(pContext);
    InterlockedIncrement(&pStream->mRenderRetries);
    // The gate decides, not a look at the private list, which belongs to the
    // pump that may be running right now; an idle pump with nothing held
    // costs one pop.
    if (pStream->mPending.enterPump()) {
        pStream->pumpWhileHolding();
    }
}

NTSTATUS DMusStream::ConnectOutput(PMXF pSinkMXF) {
    if (!mIsCapture || pSinkMXF == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    // The decoder reads mpSinkMXF from the port's DPC; no drain runs while
    // the sink changes.
    if (!holdCaptureDrain()) {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (mpSinkMXF == mpAllocatorMXF) {
        mpSinkMXF = pSinkMXF;
        status = STATUS_SUCCESS;
    }
    releaseCaptureDrain();
    return status;
}

NTSTATUS DMusStream::DisconnectOutput(PMXF pSinkMXF) {
    if (!mIsCapture) {
        return STATUS_UNSUCCESSFUL;
    }
    if (!holdCaptureDrain()) {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (pSinkMXF == nullptr || pSinkMXF == mpSinkMXF) {
        mpSinkMXF = mpAllocatorMXF;
        status = STATUS_SUCCESS;
    }
    releaseCaptureDrain();
    return status;
}

void DMusStream::onUSBDataArrived(const UCHAR* pBytes, ULONG count) {
    if (!mIsCapture || readState() != KSSTATE_RUN || mpAllocatorMXF == nullptr) {
        return;
    }
    // The queue's space is always whole packets, since both of its sides move
    // whole packets only, so what is dropped is whole packets too.
    const ULONG taken = mInQueue.write(pBytes, count);
    if (taken < count) {
        DbgPrint("DMusStream::onUSBDataArrived - InQueue overrun\n");
    }
    // Notified after an overrun as well: what was queued still wants reading.
    if (mpPort != nullptr && mpServiceGroup != nullptr) {
        mpPort->Notify(mpServiceGroup);
    }
}
