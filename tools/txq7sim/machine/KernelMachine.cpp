#include "machine/KernelMachine.h"

#include "machine/UrbCapture.h"
#include "adapter/USBMidiAdapterBase.h"
#include "dmus/DMusStream.h"
#include "dmus/FilterDescriptions.h"
#include "sim/kernel/DebugLog.h"
#include "sim/kernel/Scheduler.h"
#include "sim/portcls/DMusPort.h"
#include "sim/portcls/PnpManager.h"
#include "sim/portcls/PortPin.h"
#include "sim/usb/UsbDevice.h"

#include <algorithm>
#include <cstring>

// The driver's entry point, as the loader knows it.
extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT pDriverObject, PUNICODE_STRING pRegistryPath);

namespace txq7sim {

namespace {

// How finish() tells that the machine has nothing left to do: no new URB,
// no new captured event and no change in what the device holds on its IN
// side for this long, looked at in steps of kQuietStepMs. Held bytes that
// nothing reads (the driver left an unusable IN pipe alone) stay held.
constexpr int64_t kQuietStepMs = 10;
constexpr int64_t kQuietMs = 200;
constexpr int64_t kNsPer100ns = 100;

// One run of the scheduler may not pass the kernel's limit of virtual time
// (an hour) nor of steps: a longer wait goes in runs of at most kRunSpanNs,
// and a run sends at most kEventsPerRunMax events or IN transfers. Each run also leaves its
// ended main thread with the scheduler, which looks at every thread on each
// step, so a run per event would make a long song's cost grow with the
// square of its events.
constexpr int64_t kRunSpanNs = 10ll * 60 * 1'000'000'000;
constexpr size_t kEventsPerRunMax = 1024;

// How long after the removal an application closes its pins: it learns of
// the removal from the platform a moment later, and meanwhile the driver's
// timers and completions run against a device that is gone.
constexpr int64_t kRemovalReactionMs = 100;

std::string narrow(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) {
        out += c < 0x80 ? char(c) : '?';
    }
    return out;
}

std::unique_ptr<sim::UsbDeviceModel> makeModel(DeviceModel model) {
    switch (model) {
    case DeviceModel::Loopback:
        return std::make_unique<sim::UsbLoopbackDevice>();
    case DeviceModel::Din:
        return std::make_unique<sim::UsbDinPortsDevice>();
    case DeviceModel::Ideal:
        break;
    }
    return std::make_unique<sim::UsbIdealDevice>();
}

void delay100ns(int64_t interval100ns) {
    if (interval100ns <= 0) {
        return;
    }
    LARGE_INTEGER interval;
    interval.QuadPart = -interval100ns;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// The pin ids an application opens for MIDI on a filter: the render pin
// takes data in, the capture pin gives it out; bridge pins are not for
// applications. Only the MIDI format is used, not the DirectMusic one.
void findPins(const PCFILTER_DESCRIPTOR& description, uint32_t& renderPin, uint32_t& capturePin) {
    for (ULONG n = 0; n < description.PinCount; ++n) {
        const KSPIN_DESCRIPTOR& pin = description.Pins[n].KsPinDescriptor;
        if (pin.Communication != KSPIN_COMMUNICATION_SINK || pin.DataRangesCount == 0) {
            continue;
        }
        const KSDATARANGE* pRange = pin.DataRanges[0];
        if (!IsEqualGUID(pRange->SubFormat, KSDATAFORMAT_SUBTYPE_MIDI)) {
            continue;
        }
        uint32_t& slot = pin.DataFlow == KSPIN_DATAFLOW_IN ? renderPin : capturePin;
        if (slot == ~0u) {
            slot = n;
        }
    }
}

} // namespace

KernelMachine::KernelMachine(bool realTime, uint64_t seed, bool interleave) : mRealTime(realTime) {
    sim::KernelOptions options;
    options.seed = seed;
    options.interleave = interleave;
    options.clock = realTime ? sim::Clock::Real : sim::Clock::Virtual;
    mpKernel = std::make_unique<sim::Kernel>(options);
    mpScope = std::make_unique<sim::Kernel::Scope>(*mpKernel);
    mpPnp = std::make_unique<sim::PnpManager>(*mpKernel);
    mUrbForwarder.pSampler = &mBusSampler;
}

KernelMachine::~KernelMachine() {
    if (!mFinished) {
        finish(0);
    }
    // The port class's objects go first, then the bus device, then the kernel.
    mStreams.clear();
    mPorts.clear();
    if (!mStopped) {
        mpPnp.reset();
        mpSecond.reset();
        mpDevice.reset();
    } else {
        // After a deadlock the simulated threads still hold what they held:
        // nothing is torn down that one of them may still touch.
        (void)mpPnp.release();
        (void)mpSecond.release();
        (void)mpDevice.release();
    }
    mpScope.reset();
    if (mStopped) {
        (void)mpKernel.release();
    }
}

bool KernelMachine::run(const std::function<void()>& body) {
    if (mStopped) {
        return false;
    }
    if (mpKernel->scheduler().runMain(body) != sim::RunResult::Finished) {
        // The scheduler has recorded why, with every thread's state.
        mStopped = true;
        return false;
    }
    return true;
}

bool KernelMachine::start(const DeviceDescriptors& device, DeviceModel model, ProbeResult& probe,
                          std::string& error) {
    mModel = model;
    mpDevice = std::make_unique<sim::UsbDevice>(*mpKernel, sim::UsbDescriptorSet{device.device, device.config},
                                                makeModel(model));
    if (mUrbForwarder.pListener != nullptr) {
        mpDevice->setUrbListener(&mUrbForwarder);
    }
    for (const sim::UsbFaultRule& rule : mPlugFaults) {
        mpDevice->faults().add(rule);
    }
    NTSTATUS loadStatus = STATUS_SUCCESS;
    const bool ran = run([&] {
        loadStatus = mpPnp->loadDriver(&DriverEntry);
        if (NT_SUCCESS(loadStatus)) {
            mDriverLoaded = true;
            // A second device plugged in together with the first arrives on
            // a PnP thread of its own, beside the first one's arrival.
            const bool together = mpSecond != nullptr;
            const sim::ThreadId second =
                together ? mpKernel->scheduler().spawn("pnp2", [&] { arriveSecond(); }) : sim::ThreadId{};
            startOnPnpThread(probe);
            if (together) {
                mpKernel->scheduler().join(second);
                if (mSecondStarted) {
                    ProbeResult secondProbe;
                    appendPorts(1, secondProbe);
                }
            }
        }
    });
    for (const std::string& line : mpKernel->log().lines()) {
        probe.logLines.push_back(line);
    }
    if (!ran) {
        error = "the simulated machine stopped while starting the device: " + mpKernel->verifier().report();
        return false;
    }
    if (loadStatus == STATUS_NOT_IMPLEMENTED) {
        mDriverMissing = true;
        error = "whose entry point this build does not have yet (DriverEntry returned STATUS_NOT_IMPLEMENTED)";
        return false;
    }
    if (!NT_SUCCESS(loadStatus)) {
        char text[96];
        std::snprintf(text, sizeof text, "the driver failed to load (DriverEntry returned 0x%08x)",
                      static_cast<unsigned>(loadStatus));
        error = text;
        return false;
    }
    return true;
}

void KernelMachine::makeSecond(const DeviceDescriptors& device, DeviceModel model) {
    NT_ASSERT(!mpSecond);
    mpSecond = std::make_unique<sim::UsbDevice>(*mpKernel, sim::UsbDescriptorSet{device.device, device.config},
                                                makeModel(model));
    if (mUrbForwarder.pListener != nullptr) {
        mpSecond->setUrbListener(&mUrbForwarder);
    }
}

void KernelMachine::plugSecondAtStart(const DeviceDescriptors& device, DeviceModel model) {
    NT_ASSERT(!mpDevice);
    makeSecond(device, model);
}

// On a PnP thread of its own.
void KernelMachine::arriveSecond() {
    mSecondStarted = NT_SUCCESS(mpPnp->arrive(mpSecond->pdo()));
    mSecondArrived = mpPnp->device(mpSecond->pdo()) != nullptr;
}

bool KernelMachine::plugSecond(const DeviceDescriptors& device, DeviceModel model,
                               std::vector<std::pair<bool, bool>>& ports) {
    NT_ASSERT(mpDevice);
    makeSecond(device, model);
    run([&] {
        arriveSecond();
        if (mSecondStarted) {
            ProbeResult probe;
            appendPorts(1, probe);
        }
    });
    ports = portPinsOf(1);
    return mSecondStarted;
}

std::vector<std::pair<bool, bool>> KernelMachine::portPinsOf(uint32_t device) const {
    std::vector<std::pair<bool, bool>> ports;
    for (const Port& port : mPorts) {
        if (port.device == device) {
            ports.emplace_back(port.renderPin != ~0u, port.capturePin != ~0u);
        }
    }
    return ports;
}

void KernelMachine::startOnPnpThread(ProbeResult& probe) {
    const NTSTATUS status = mpPnp->arrive(mpDevice->pdo());
    probe.startStatus = static_cast<uint32_t>(status);
    probe.started = NT_SUCCESS(status);
    mDeviceArrived = mpPnp->device(mpDevice->pdo()) != nullptr;
    if (!probe.started) {
        return;
    }
    readPorts(probe);
}

void KernelMachine::readPorts(ProbeResult& probe) {
    sim::PortClassDevice* pDevice = mpPnp->device(mpDevice->pdo());
    if (pDevice == nullptr) {
        return;
    }
    // The driver keeps its adapter in the pointer after the port class's
    // area of the extension; its cable counts are what the driver learned
    // from the descriptors, before any limit on ports.
    const USBMidiAdapterBase* pAdapter = nullptr;
    if (pDevice->extensionBytes() >= PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(PVOID)) {
        const auto* pExtension = static_cast<const UCHAR*>(pDevice->fdo()->DeviceExtension);
        std::memcpy(&pAdapter, pExtension + PORT_CLASS_DEVICE_EXTENSION_SIZE, sizeof pAdapter);
        if (pAdapter != nullptr) {
            probe.inCables = pAdapter->mNumInCables;
            probe.outCables = pAdapter->mNumOutCables;
            probe.cableOffset = uint32_t(pAdapter->mCableOffset);
            // The pipes the driver opened and moves data on, which need not
            // be the configuration's first ones.
            auto opened = [](const USBD_PIPE_INFORMATION& pipe) {
                return pipe.PipeHandle != nullptr ? std::optional<ProbePipe>(ProbePipe{pipe.EndpointAddress,
                                                                                      pipe.MaximumPacketSize})
                                                  : std::nullopt;
            };
            probe.inPipe = opened(pAdapter->mInPipe);
            probe.outPipe = opened(pAdapter->mOutPipe);
            mInEndpoint = probe.inPipe ? probe.inPipe->address : 0;
        }
    }
    appendPorts(0, probe);
    if (pAdapter != nullptr) {
        mBusSampler.attach(pAdapter, uint32_t(mPorts.size()), &mpDevice->faults(), mUrbForwarder.pListener, nowNs());
    }
}

void KernelMachine::appendPorts(uint32_t device, ProbeResult& probe) {
    sim::PortClassDevice* pDevice = mpPnp->device(usbDevice(device)->pdo());
    if (pDevice == nullptr) {
        return;
    }
    for (const sim::Subdevice& subdevice : pDevice->subdevices()) {
        Port port;
        port.device = device;
        port.name = narrow(subdevice.name);
        port.pPort = subdevice.pPort;
        if (const PCFILTER_DESCRIPTOR* pDescription = subdevice.pPort->description()) {
            findPins(*pDescription, port.renderPin, port.capturePin);
        }
        probe.ports.push_back(ProbePort{port.name, port.renderPin != ~0u, port.capturePin != ~0u});
        mPorts.push_back(std::move(port));
    }
}

bool KernelMachine::openPins(std::span<const uint32_t> renderPorts, std::string& error) {
    bool ran = run([&] {
        for (uint32_t number : renderPorts) {
            if (number == 0 || number > mPorts.size() || mPorts[number - 1].renderPin == ~0u) {
                error = "port " + std::to_string(number) + " has no render pin";
                return;
            }
            Port& port = mPorts[number - 1];
            NTSTATUS status = port.pPort->openPin(port.renderPin, KSDATAFORMAT_SUBTYPE_MIDI, &port.pRender);
            if (!NT_SUCCESS(status)) {
                char text[96];
                std::snprintf(text, sizeof text, "the render pin of port %u did not open (0x%08x)", number,
                              static_cast<unsigned>(status));
                error = text;
                return;
            }
            port.pRender->pin().setState(KSSTATE_RUN);
        }
        for (size_t n = 0; n < mPorts.size(); ++n) {
            Port& port = mPorts[n];
            if (port.capturePin == ~0u) {
                continue;
            }
            NTSTATUS status = port.pPort->openPin(port.capturePin, KSDATAFORMAT_SUBTYPE_MIDI, &port.pCapture);
            if (!NT_SUCCESS(status)) {
                char text[96];
                std::snprintf(text, sizeof text, "the capture pin of port %zu did not open (0x%08x)", n + 1,
                              static_cast<unsigned>(status));
                error = text;
                return;
            }
            port.pCapture->pin().setState(KSSTATE_RUN);
        }
    });
    if (!ran && error.empty()) {
        error = "the simulated machine stopped while opening the pins: " + mpKernel->verifier().report();
    }
    return ran && error.empty();
}

void KernelMachine::advanceTo(int64_t atNs) {
    // The clock counts whole 100 ns units; the rest of atNs is not waited for.
    const int64_t at100ns = atNs / kNsPer100ns;
    while (!mStopped && !stopRequested() && now100ns() < at100ns) {
        const int64_t until100ns = std::min(at100ns, now100ns() + kRunSpanNs / kNsPer100ns);
        run([&] { delayUnlessStopped(until100ns - now100ns()); });
        drainCaptured();
    }
}

void KernelMachine::delayUnlessStopped(int64_t interval100ns) {
    if (!mRealTime) {
        delay100ns(interval100ns); // virtual time passes at once: one wait keeps the run's order
        return;
    }
    const int64_t end100ns = now100ns() + interval100ns;
    while (!stopRequested() && now100ns() < end100ns) {
        delay100ns(std::min(end100ns - now100ns(), kStopLookMs * 10'000));
        // What came back meanwhile goes to the listener now, not when the
        // run ends: a live monitor shows it as it arrives.
        drainCaptured();
    }
}

void KernelMachine::send(uint32_t port, std::span<const uint8_t> bytes) {
    run([&] {
        sendNow(port, bytes);
        sampleRender();
    });
    drainCaptured();
}

size_t KernelMachine::sendAll(const EventSchedule& events, int64_t startNs, const std::function<void(size_t)>& sent) {
    size_t next = 0;
    const size_t count = sendCount(events);
    while (next < count && !mStopped && !stopRequested()) {
        advanceTo(startNs + events.timeNs(next));
        const int64_t runEndNs = nowNs() + kRunSpanNs;
        const size_t end = std::min(count, next + kEventsPerRunMax);
        run([&] {
            do {
                const ScheduledEventView event = events[next];
                delayUnlessStopped((startNs + event.timeNs) / kNsPer100ns - now100ns());
                if (stopRequested() || !sendNow(event.port, event.bytes)) {
                    return;
                }
                sampleRender();
                sent(++next);
            } while (next < end && startNs + events.timeNs(next) <= runEndNs && nowNs() < runEndNs);
        });
        drainCaptured();
    }
    return next;
}

bool KernelMachine::listen(RunListener* pListener) {
    // In real time the bus may be answering a request on another thread: it
    // calls the forwarder under its lock, so the forwarder's listener is set
    // before the bus knows the forwarder and cleared after it forgot it.
    if (pListener != nullptr) {
        mUrbForwarder.pListener = pListener;
    }
    if (mpDevice) {
        mpDevice->setUrbListener(pListener != nullptr ? &mUrbForwarder : nullptr);
    }
    mUrbForwarder.pListener = pListener;
    return true;
}

void KernelMachine::UrbForwarder::submitted(const sim::UrbRecord& record) {
    if (std::optional<CapturedTransfer> transfer = capturedTransfer(record)) {
        pListener->transferSubmitted(record.id, *transfer);
        if (pSampler != nullptr) {
            pSampler->sampleFaults(pListener, transfer->submitNs);
            if (transfer->kind == TransferKind::Bulk && !transfer->isIn()) {
                pSampler->sampleQueues(pListener, transfer->submitNs);
            }
        }
    }
}

void KernelMachine::UrbForwarder::completed(const sim::UrbRecord& record) {
    if (std::optional<CapturedTransfer> transfer = capturedTransfer(record)) {
        pListener->transferCompleted(record.id, *transfer);
        if (pSampler != nullptr) {
            pSampler->sampleFaults(pListener, transfer->completeNs);
        }
    }
}

void KernelMachine::BusSampler::attach(const USBMidiAdapterBase* pAdapter, uint32_t portCount,
                                       const sim::UsbFaultPlan* pFaults, RunListener* pListener, int64_t timeNs) {
    if (pListener == nullptr || !pListener->wantsSamples()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mpAdapter = pAdapter;
        mpFaults = pFaults;
        mLast.assign(std::min<uint32_t>(portCount, kPortsMax), ~0u);
        mHits.clear();
    }
    mActive.store(true, std::memory_order_release);
    sampleFaults(pListener, timeNs);
}

void KernelMachine::BusSampler::detachQueues() {
    std::lock_guard<std::mutex> lock(mMutex);
    mpAdapter = nullptr;
}

void KernelMachine::BusSampler::detach() {
    mActive.store(false, std::memory_order_release);
    std::lock_guard<std::mutex> lock(mMutex);
    mpAdapter = nullptr;
    mpFaults = nullptr;
}

void KernelMachine::BusSampler::sampleQueues(RunListener* pListener, int64_t timeNs) {
    if (!mActive.load(std::memory_order_acquire)) {
        return;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    if (mpAdapter == nullptr || pListener == nullptr) {
        return;
    }
    for (size_t n = 0; n < mLast.size(); ++n) {
        const MidiQueue* pQueue = mpAdapter->mRenderArrays[n].mpOutQ;
        if (pQueue == nullptr) {
            continue;
        }
        const uint32_t fill = pQueue->fill();
        if (fill != mLast[n]) {
            mLast[n] = fill;
            pListener->queueSampled(timeNs, uint32_t(n + 1), fill);
        }
    }
}

void KernelMachine::BusSampler::sampleFaults(RunListener* pListener, int64_t timeNs) {
    if (!mActive.load(std::memory_order_acquire)) {
        return;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    if (mpFaults == nullptr || pListener == nullptr) {
        return;
    }
    for (const auto& [site, hits] : mpFaults->hits()) {
        uint64_t& last = mHits[site];
        if (hits > last) {
            pListener->faultsSampled(timeNs, site, hits - last);
            last = hits;
        }
    }
}

void KernelMachine::sampleRender() {
    RunListener* pListener = mUrbForwarder.pListener;
    if (pListener == nullptr || !mBusSampler.active()) {
        return;
    }
    mBusSampler.sampleQueues(pListener, nowNs());
    mSampledCounters.resize(mPorts.size());
    for (size_t n = 0; n < mPorts.size(); ++n) {
        if (!mPorts[n].pRender || mPorts[n].pRender->pin().stream() == nullptr) {
            continue;
        }
        const auto* pStream = static_cast<const DMusStream*>(mPorts[n].pRender->pin().stream());
        const RenderCounters now{uint32_t(n + 1), uint64_t(ULONG(ReadAcquire(&pStream->mRenderRefusals))),
                                 uint64_t(ULONG(ReadAcquire(&pStream->mRenderRetries))), mPorts[n].unsent};
        RenderCounters& last = mSampledCounters[n];
        if (now.refusals != last.refusals || now.retries != last.retries || now.unsent != last.unsent) {
            last = now;
            pListener->countersSampled(nowNs(), now);
        }
    }
}

// On the main simulated thread.
bool KernelMachine::sendNow(uint32_t port, std::span<const uint8_t> bytes) {
    if (port == 0 || port > mPorts.size() || !mPorts[port - 1].pRender) {
        return true;
    }
    // An empty event pool makes the sender wait for events to come back
    // rather than lose the message before the driver sees it. The port
    // hands a long SysEx over in parts as the pool has room; the wait
    // starts again after every part.
    Port& target = mPorts[port - 1];
    const int64_t waitStepsMax = target.poolStuck ? 0 : kSendWaitSecondsMax * 1000 / kSendWaitStepMs;
    const sim::EventAllocator& pool = target.pPort->allocator();
    const sim::EventAllocatorOptions& size = pool.options();
    auto leavesReserve = [&] {
        return pool.eventsOut() + size.events / kSendPoolReserveDivisor < size.events &&
               pool.buffersOut() + size.buffers / kSendPoolReserveDivisor < size.buffers;
    };
    size_t written = 0;
    for (int64_t step = 0;; ++step) {
        if (leavesReserve() || step == waitStepsMax) {
            const size_t part = target.pRender->pin().write(bytes.subspan(written));
            written += part;
            if (written == bytes.size()) {
                target.poolStuck = false;
                return true;
            }
            step = part != 0 ? 0 : step;
        }
        if (step == waitStepsMax) {
            ++target.unsent;
            target.poolStuck = true;
            return true;
        }
        if (stopRequested()) {
            return written != 0; // a part taken went to the driver: the event counts as sent
        }
        delay100ns(kSendWaitStepMs * 10'000);
    }
}

void KernelMachine::deliverIn(std::span<const uint8_t> transfer) {
    run([&] { mpDevice->deliverInTransfer(std::vector<uint8_t>(transfer.begin(), transfer.end()), 0, mInEndpoint); });
}

void KernelMachine::deliverAllIn(std::span<const TimedTransfer> transfers, int64_t startNs, bool whole) {
    size_t next = 0;
    while (next < transfers.size() && !mStopped && !stopRequested()) {
        advanceTo(startNs + transfers[next].atNs);
        const int64_t runEndNs = nowNs() + kRunSpanNs;
        const size_t end = std::min(transfers.size(), next + kEventsPerRunMax);
        run([&] {
            do {
                delayUnlessStopped((startNs + transfers[next].atNs) / kNsPer100ns - now100ns());
                if (stopRequested()) {
                    return;
                }
                if (whole) {
                    mpDevice->deliverInTransfer(transfers[next].bytes, 0, mInEndpoint);
                } else {
                    mpDevice->deliverIn(transfers[next].bytes, 0, mInEndpoint);
                }
                ++next;
            } while (next < end && startNs + transfers[next].atNs <= runEndNs && nowNs() < runEndNs);
        });
        drainCaptured();
    }
}

bool KernelMachine::waitUntilQuiet(int64_t limitNs) {
    const int64_t end100ns = int64_t(mpKernel->scheduler().now100ns()) + limitNs / kNsPer100ns;
    size_t lastUrbs = ~size_t(0);
    size_t lastEvents = ~size_t(0);
    size_t lastHeld = ~size_t(0);
    int64_t quietMs = 0;
    while (int64_t(mpKernel->scheduler().now100ns()) < end100ns && quietMs < kQuietMs) {
        delay100ns(kQuietStepMs * 10'000);
        size_t events = 0;
        for (const Port& port : mPorts) {
            events += port.pCapture ? port.pCapture->pin().sink().count() : 0;
        }
        for (const Stream& stream : mStreams) {
            events += stream.capture && stream.pPin ? stream.pPin->pin().sink().count() : 0;
        }
        // A bulk OUT transfer a slow device is still taking (a DIN port
        // needs 1.3 s for 4 KB) keeps the machine busy however long no new
        // transfer begins; events a render stream holds behind a full queue
        // wait for exactly that transfer. One a fault plan keeps at the bus
        // never ends by itself.
        size_t urbs = mpDevice->urbCount();
        size_t held = mpDevice->heldInBytes();
        size_t movingOut = mpDevice->movingCount(sim::UsbRequestKind::BulkOut);
        if (mpSecond) {
            urbs += mpSecond->urbCount();
            held += mpSecond->heldInBytes();
            movingOut += mpSecond->movingCount(sim::UsbRequestKind::BulkOut);
        }
        const bool idle = urbs == lastUrbs && events == lastEvents && held == lastHeld && movingOut == 0;
        quietMs = idle ? quietMs + kQuietStepMs : 0;
        sampleRender();
        lastUrbs = urbs;
        lastEvents = events;
        lastHeld = held;
    }
    return quietMs >= kQuietMs;
}

namespace {

// Port n's capture pin receives cable n-1: the driver hands each cable's
// packets to that port's capture streams.
void appendCaptured(std::vector<CapturedEvent>& out, size_t portIndex, std::vector<sim::CapturedEvent> events) {
    for (sim::CapturedEvent& event : events) {
        out.push_back(CapturedEvent{uint32_t(portIndex + 1), event.presTime100ns * kNsPer100ns, event.channelGroup,
                                    std::move(event.bytes), uint32_t(portIndex)});
    }
}

void sortByTime(std::vector<CapturedEvent>& events) {
    std::stable_sort(events.begin(), events.end(),
                     [](const CapturedEvent& a, const CapturedEvent& b) { return a.timeNs < b.timeNs; });
}

} // namespace

void KernelMachine::snapshotCaptured() {
    mCaptured.clear();
    for (size_t n = 0; n < mPorts.size(); ++n) {
        if (mPorts[n].pCapture) {
            appendCaptured(mCaptured, n, mPorts[n].pCapture->pin().sink().events());
        }
    }
    sortByTime(mCaptured);
}

void KernelMachine::drainCaptured() {
    RunListener* pListener = mUrbForwarder.pListener;
    if (pListener == nullptr) {
        return;
    }
    std::vector<CapturedEvent> taken;
    for (size_t n = 0; n < mPorts.size(); ++n) {
        if (mPorts[n].pCapture) {
            appendCaptured(taken, n, mPorts[n].pCapture->pin().sink().take());
        }
    }
    if (!taken.empty()) {
        sortByTime(taken);
        pListener->eventsCaptured(taken);
    }
}

// The driver's render streams count their refusals and retries themselves;
// the counts go with the stream, so they are read while its pin is open (with
// acquire reads: in real time a retry may still be running elsewhere).
void KernelMachine::snapshotCounters() {
    mCounters.clear();
    for (size_t n = 0; n < mPorts.size(); ++n) {
        if (!mPorts[n].pRender) {
            continue;
        }
        const auto* pStream = static_cast<const DMusStream*>(mPorts[n].pRender->pin().stream());
        mCounters.push_back(RenderCounters{uint32_t(n + 1), uint64_t(ULONG(ReadAcquire(&pStream->mRenderRefusals))),
                                           uint64_t(ULONG(ReadAcquire(&pStream->mRenderRetries))),
                                           mPorts[n].unsent});
    }
}

void KernelMachine::closePins() {
    for (Stream& stream : mStreams) {
        if (stream.pPin) {
            stream.pPin->close();
        }
    }
    for (Port& port : mPorts) {
        if (port.pRender) {
            port.pRender->close();
        }
        if (port.pCapture) {
            port.pCapture->close();
        }
    }
}

bool KernelMachine::unplug(UnplugSeen& seen) {
    if (!mpDevice || !mDeviceArrived || mFinished || mPinsClosed) {
        return false;
    }
    drainCaptured();
    seen = {};
    return run([&] {
        seen.atNs = nowNs();
        for (size_t n = 0; n < mPorts.size(); ++n) {
            if (mPorts[n].pRender && mPorts[n].pPort != nullptr) {
                seen.ports.push_back({uint32_t(n + 1), mPorts[n].pPort->allocator().eventsOut(), 0});
            }
        }
        mpDevice->unplug();
        seen.surpriseStatus = static_cast<uint32_t>(mpPnp->surpriseRemove(mpDevice->pdo()));
        mSurpriseRemoved = true;
        // No fault plan pulls this device, so the listener hears of it here,
        // under the name the soak gives a removal with pins open.
        if (mUrbForwarder.pListener != nullptr && mBusSampler.active()) {
            mUrbForwarder.pListener->faultsSampled(seen.atNs, "Pnp.SurpriseRemoval", 1);
        }
        delay100ns(kRemovalReactionMs * 10'000);
        if (mUrbForwarder.pListener != nullptr) {
            drainCaptured();
        } else {
            snapshotCaptured();
        }
        mBusSampler.detachQueues();
        snapshotCounters();
        closePins();
        mPinsClosed = true;
        for (UnplugPortSeen& port : seen.ports) {
            port.outAfterClose = mPorts[port.port - 1].pPort->allocator().eventsOut();
        }
    });
}

void KernelMachine::finish(int64_t limitNs) {
    if (mFinished) {
        return;
    }
    mFinished = true;
    run([&] {
        if (mpDevice && (mDeviceArrived || mSecondArrived) && limitNs > 0) {
            waitUntilQuiet(limitNs);
        }
        if (mUrbForwarder.pListener != nullptr) {
            drainCaptured();
        } else {
            snapshotCaptured();
        }
        mBusSampler.detachQueues();
        if (!mPinsClosed) {
            snapshotCounters(); // the streams go with their pins
        }
        closePins();
        removeOnPnpThread(1);
        removeOnPnpThread(0);
        if (mDriverLoaded) {
            mpPnp->unloadDriver();
            mDriverLoaded = false;
        }
    });
    mBusSampler.detach();
    for (Port& port : mPorts) {
        port.pPort = nullptr; // freed with the device's registry
    }
    if (!mStopped) {
        mpKernel->checkLeaks();
    }
}

sim::UsbFaultPlan* KernelMachine::faults() {
    return mpDevice ? &mpDevice->faults() : nullptr;
}

std::map<std::string, uint64_t> KernelMachine::faultHits() const {
    return mpDevice ? mpDevice->faults().hits() : std::map<std::string, uint64_t>{};
}

void KernelMachine::faultAtPlug(std::vector<sim::UsbFaultRule> rules) { mPlugFaults = std::move(rules); }

uint32_t KernelMachine::openStream(uint32_t port, bool capture) {
    if (port == 0 || port > mPorts.size() || mPorts[port - 1].pPort == nullptr ||
        surpriseRemoved(mPorts[port - 1].device)) {
        return ~0u;
    }
    Port& owner = mPorts[port - 1];
    const uint32_t pinId = capture ? owner.capturePin : owner.renderPin;
    if (pinId == ~0u) {
        return ~0u;
    }
    Stream stream;
    stream.port = port;
    stream.capture = capture;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (!run([&] { status = owner.pPort->openPin(pinId, KSDATAFORMAT_SUBTYPE_MIDI, &stream.pPin); }) ||
        !NT_SUCCESS(status) || !stream.pPin) {
        return ~0u;
    }
    mStreams.push_back(std::move(stream));
    return uint32_t(mStreams.size() - 1);
}

void KernelMachine::setStreamState(uint32_t stream, KSSTATE state) {
    if (stream < mStreams.size() && mStreams[stream].pPin) {
        run([&] { mStreams[stream].pPin->pin().setState(state); });
    }
}

void KernelMachine::closeStream(uint32_t stream) {
    if (stream < mStreams.size() && mStreams[stream].pPin) {
        run([&] { mStreams[stream].pPin->close(); });
    }
}

bool KernelMachine::sendOn(uint32_t stream, std::span<const uint8_t> bytes) {
    if (stream >= mStreams.size() || !mStreams[stream].pPin || mStreams[stream].capture || bytes.empty()) {
        return false;
    }
    if (mStreams[stream].pPin->pin().stream() == nullptr) {
        return false; // closed
    }
    // Every earlier hand-back is taken note of before the allocator can give
    // an address out again.
    noteReturnedEvents();
    bool accepted = false;
    run([&] { accepted = putOn(stream, bytes); });
    return accepted;
}

bool KernelMachine::putOn(uint32_t stream, std::span<const uint8_t> bytes) {
    Stream& target = mStreams[stream];
    sim::DMusPin& pin = target.pPin->pin();
    sim::EventAllocator& pool = mPorts[target.port - 1].pPort->allocator();
    const std::vector<sim::AppEvent> events =
        sim::eventsFromBytes(std::vector<uint8_t>(bytes.begin(), bytes.end()), pool.GetBufferSize());
    REFERENCE_TIME now = 0;
    mPorts[target.port - 1].pPort->clock().GetTime(&now);
    PDMUS_KERNEL_EVENT pHead = pool.buildChain(events, now);
    if (pHead == nullptr) {
        return false;
    }
    // Sends running together, and pumps on other processors, give events
    // back while this one is built, and the chain may reuse their
    // addresses: those hand-backs are taken note of before its own events.
    noteReturnedEvents();
    uint64_t offset = target.acceptedBytes;
    for (PDMUS_KERNEL_EVENT pEvent = pHead; pEvent != nullptr; pEvent = pEvent->pNextEvt) {
        target.out.emplace_back(pEvent, offset);
        offset += pEvent->cbEvent;
    }
    target.acceptedBytes = offset;
    pin.stream()->PutMessage(pHead);
    return true;
}

void KernelMachine::stepTogether(std::span<StreamStep> steps) {
    noteReturnedEvents();
    std::vector<std::function<void()>> bodies;
    for (StreamStep& step : steps) {
        step.accepted = false;
        if (step.stream >= mStreams.size() || !mStreams[step.stream].pPin) {
            continue;
        }
        Stream& target = mStreams[step.stream];
        if (step.send) {
            if (!target.capture && !step.bytes.empty() && target.pPin->pin().stream() != nullptr) {
                bodies.emplace_back([this, &step] { step.accepted = putOn(step.stream, step.bytes); });
            }
        } else {
            bodies.emplace_back([&target, &step] { target.pPin->pin().setState(step.state); });
        }
    }
    run([&] {
        sim::Scheduler& scheduler = mpKernel->scheduler();
        std::vector<sim::ThreadId> threads;
        for (size_t n = 0; n < bodies.size(); ++n) {
            threads.push_back(scheduler.spawn("step " + std::to_string(n), bodies[n]));
        }
        for (sim::ThreadId thread : threads) {
            scheduler.join(thread);
        }
    });
}

bool KernelMachine::streamStranded(uint32_t stream) const {
    if (stream >= mStreams.size() || mStreams[stream].capture || !mStreams[stream].pPin ||
        mStreams[stream].pPin->pin().stream() == nullptr) {
        return false;
    }
    const auto* pStream = static_cast<const DMusStream*>(mStreams[stream].pPin->pin().stream());
    const PendingEventList& pending = pStream->mPending;
    return pStream->readState() == KSSTATE_RUN && ReadAcquire(&pending.mPumpBusy) == 0 &&
           ReadAcquire(&pending.mStopping) == 0 && pending.mpPushHead != nullptr &&
           __atomic_load_n(&pending.mRetryTimer.Header.Inserted, __ATOMIC_SEQ_CST) == 0;
}

size_t KernelMachine::streamEventsOut(uint32_t stream) {
    if (stream >= mStreams.size() || mStreams[stream].capture) {
        return 0;
    }
    noteReturnedEvents();
    return mStreams[stream].out.size();
}

void KernelMachine::noteReturnedEvents() {
    // Between operations no simulated thread runs, so nothing is given back
    // between the look and the clear.
    for (size_t n = 0; n < mPorts.size(); ++n) {
        if (mPorts[n].pPort == nullptr) {
            continue;
        }
        sim::EventAllocator& allocator = mPorts[n].pPort->allocator();
        for (const std::vector<sim::ReturnedEvent>& call : allocator.handBacks()) {
            for (const sim::ReturnedEvent& returned : call) {
                for (Stream& stream : mStreams) {
                    if (stream.port == n + 1) {
                        std::erase_if(stream.out, [&](const auto& out) { return out.first == returned.pEvent; });
                    }
                }
            }
        }
        allocator.clearHandBacks();
    }
}

uint64_t KernelMachine::streamBytesSent(uint32_t stream) {
    if (stream >= mStreams.size()) {
        return 0;
    }
    noteReturnedEvents();
    const Stream& target = mStreams[stream];
    uint64_t first = target.acceptedBytes;
    for (const auto& out : target.out) {
        first = std::min(first, out.second);
    }
    return first;
}

RenderCounters KernelMachine::streamCounters(uint32_t stream) const {
    if (stream >= mStreams.size() || mStreams[stream].capture || !mStreams[stream].pPin ||
        mStreams[stream].pPin->pin().stream() == nullptr) {
        return {};
    }
    const auto* pStream = static_cast<const DMusStream*>(mStreams[stream].pPin->pin().stream());
    return {mStreams[stream].port, uint64_t(ULONG(ReadAcquire(&pStream->mRenderRefusals))),
            uint64_t(ULONG(ReadAcquire(&pStream->mRenderRetries)))};
}

std::vector<uint8_t> KernelMachine::streamCaptured(uint32_t stream) const {
    if (stream >= mStreams.size() || !mStreams[stream].capture || !mStreams[stream].pPin) {
        return {};
    }
    return mStreams[stream].pPin->pin().sink().bytes();
}

std::vector<sim::CapturedEvent> KernelMachine::streamEvents(uint32_t stream) const {
    if (stream >= mStreams.size() || !mStreams[stream].capture || !mStreams[stream].pPin) {
        return {};
    }
    return mStreams[stream].pPin->pin().sink().events();
}

bool KernelMachine::streamNotifies(uint32_t stream) const {
    return stream < mStreams.size() && mStreams[stream].pPin && mStreams[stream].pPin->pin().serviceGroup() != nullptr;
}

std::vector<sim::UrbRecord> KernelMachine::urbRecords() const {
    return mpDevice ? mpDevice->urbs() : std::vector<sim::UrbRecord>{};
}

bool KernelMachine::settle(int64_t limitNs) {
    bool quiet = false;
    const bool ran = run([&] {
        if (mpDevice && (mDeviceArrived || mSecondArrived) && limitNs > 0) {
            quiet = waitUntilQuiet(limitNs);
        }
    });
    return ran && quiet;
}

sim::Pool& KernelMachine::pool() { return mpKernel->pool(); }

sim::EventAllocator* KernelMachine::allocator(uint32_t port) {
    if (port == 0 || port > mPorts.size() || mPorts[port - 1].pPort == nullptr) {
        return nullptr;
    }
    return &mPorts[port - 1].pPort->allocator();
}

int64_t KernelMachine::now100ns() const {
    return int64_t(mpKernel->scheduler().now100ns());
}

int64_t KernelMachine::nowNs() const {
    return now100ns() * kNsPer100ns;
}

std::vector<CapturedEvent> KernelMachine::captured() const {
    return mCaptured;
}

std::vector<CapturedTransfer> KernelMachine::transfers() const {
    if (!mpDevice) {
        return {};
    }
    const std::vector<sim::UrbRecord> urbs = mpDevice->urbs();
    return capturedTransfers(urbs);
}

std::vector<std::string> KernelMachine::verifierRecords() const {
    std::vector<std::string> out;
    for (const sim::VerifierRecord& record : mpKernel->verifier().records()) {
        out.push_back(record.check + ": " + record.message);
    }
    return out;
}

std::string KernelMachine::accountingFault() const {
    // The port's allocator records every event or buffer that did not come
    // back exactly once; those records are the accounting's verdict.
    std::string fault;
    for (const sim::VerifierRecord& record : mpKernel->verifier().records()) {
        if (record.check.rfind("portcls.allocator", 0) == 0) {
            fault += (fault.empty() ? "" : "; ") + record.check + ": " + record.message;
        }
    }
    return fault;
}

std::vector<RenderCounters> KernelMachine::counters() const {
    return mCounters;
}

std::vector<int64_t> KernelMachine::dinTimesNs(uint8_t cable) const {
    std::vector<int64_t> times;
    if (mModel != DeviceModel::Din || !mpDevice) {
        return times;
    }
    for (const sim::DinByte& sent : mpDevice->modelAs<sim::UsbDinPortsDevice>().sent(cable)) {
        times.push_back(int64_t(sent.time100ns) * kNsPer100ns);
    }
    return times;
}

} // namespace txq7sim
