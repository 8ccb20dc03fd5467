// The machine's Plug and Play in the middle of a run: a device that
// vanishes from the bus, the PnP manager's SURPRISE_REMOVAL and REMOVE
// around the application's open pins, a stop and restart, and a second
// device beside the first.
#include "machine/KernelMachine.h"

#include "sim/kernel/Scheduler.h"
#include "sim/portcls/DMusPort.h"
#include "sim/portcls/PnpManager.h"
#include "sim/portcls/PortPin.h"
#include "sim/usb/UsbDevice.h"
#include "machine/UrbCapture.h"

namespace txq7sim {

// Device 0 is the first device and every other number means the second. The result is null when
// that slot is empty, which most callers here test before using it.
sim::UsbDevice* KernelMachine::usbDevice(uint32_t device) const {
    return device == 0 ? mpDevice.get() : mpSecond.get();
}

// Port numbers are 1-based, and a device without ports gets the number after the last one. With
// ports owned by devices 0, 0 and 1, device 1 gives 3, and a device that owns none gives 4.
uint32_t KernelMachine::firstPortOf(uint32_t device) const {
    for (size_t n = 0; n < mPorts.size(); ++n) {
        if (mPorts[n].device == device) {
            return uint32_t(n + 1);
        }
    }
    return uint32_t(mPorts.size() + 1);
}

uint32_t KernelMachine::portCountOf(uint32_t device) const {
    uint32_t count = 0;
    for (const Port& port : mPorts) {
        count += port.device == device ? 1 : 0;
    }
    return count;
}

// An unknown port number gives 0, the same answer as for a port of the first device, so this
// cannot tell whether a port exists. Zero is tested first because port - 1 would wrap.
uint32_t KernelMachine::deviceOfPort(uint32_t port) const {
    return port == 0 || port > mPorts.size() ? 0 : mPorts[port - 1].device;
}

// This only takes the device off the bus. The driver is told separately, by surpriseRemove or, at
// the latest, by removeOnPnpThread.
void KernelMachine::unplug(uint32_t device) {
    if (sim::UsbDevice* pDevice = usbDevice(device)) {
        run([&] { pDevice->unplug(); });
    }
}

void KernelMachine::setGoneStatuses(uint32_t device, const sim::UsbGoneStatuses& statuses) {
    if (sim::UsbDevice* pDevice = usbDevice(device)) {
        pDevice->setGoneStatuses(statuses);
    }
}

bool KernelMachine::unplugged(uint32_t device) const {
    const sim::UsbDevice* pDevice = usbDevice(device);
    return pDevice != nullptr && pDevice->unplugged();
}

bool KernelMachine::surpriseRemoved(uint32_t device) const {
    return device == 0 ? mSurpriseRemoved : mSecondSurpriseRemoved;
}

void KernelMachine::surpriseRemove(uint32_t device) {
    if (!arrivedFlag(device) || surpriseRemoved(device)) {
        return;
    }
    // Set before the request goes out, so that neither a second call nor the later removal sends
    // SURPRISE_REMOVAL again.
    surpriseRemovedFlag(device) = true;
    run([&] { mpPnp->surpriseRemove(usbDevice(device)->pdo()); });
}

// Pulls the first device on a thread of its own while this one changes the stream's state, so that
// the two can overlap in the driver.
void KernelMachine::setStreamStateWhileRemoved(uint32_t stream, KSSTATE state) {
    if (stream >= mStreams.size() || !mStreams[stream].pPin || !mDeviceArrived || mSurpriseRemoved) {
        return;
    }
    mSurpriseRemoved = true;
    run([&] {
        sim::Scheduler& scheduler = mpKernel->scheduler();
        const sim::ThreadId pnp = scheduler.spawn("pnp", [&] {
            mpDevice->unplug();
            mpPnp->surpriseRemove(mpDevice->pdo());
        });
        mStreams[stream].pPin->pin().setState(state);
        // The state change may return first; the join keeps run from ending while the removal is
        // still under way.
        scheduler.join(pnp);
    });
}

// Does not enter run itself: remove calls it from inside its own.
void KernelMachine::removeOnPnpThread(uint32_t device) {
    bool& arrived = arrivedFlag(device);
    if (!arrived) {
        return;
    }
    sim::UsbDevice* pDevice = usbDevice(device);
    // A device that left the bus unannounced gets SURPRISE_REMOVAL before REMOVE; one still
    // plugged in goes straight to REMOVE.
    if (pDevice->unplugged() && !surpriseRemoved(device)) {
        surpriseRemovedFlag(device) = true;
        mpPnp->surpriseRemove(pDevice->pdo());
    }
    mpPnp->remove(pDevice->pdo());
    arrived = false;
}

// The entries stay in mPorts with a null pointer, so the port numbers of the other device do not
// shift.
void KernelMachine::forgetPorts(uint32_t device) {
    for (Port& port : mPorts) {
        if (port.device == device) {
            port.pPort = nullptr; // freed with the device's registry
        }
    }
}

void KernelMachine::remove(uint32_t device) {
    // Every hand-back is taken note of while the ports' allocators exist.
    noteReturnedEvents();
    run([&] {
        // Pins close before REMOVE is sent, and only those on this device's ports; the other
        // device's streams keep running.
        for (Stream& stream : mStreams) {
            if (stream.pPin && deviceOfPort(stream.port) == device) {
                stream.pPin->close();
            }
        }
        removeOnPnpThread(device);
    });
    forgetPorts(device);
}

// True means the stop succeeded, even when the restart then failed; mStartedAfterStop tells those
// two apart. False means the device was absent, surprise-removed or refused the stop, and its
// ports are left as they were.
bool KernelMachine::stopAndRestart() {
    if (!mDeviceArrived || mSurpriseRemoved) {
        return false;
    }
    noteReturnedEvents();
    NTSTATUS stopped = STATUS_UNSUCCESSFUL;
    NTSTATUS started = STATUS_UNSUCCESSFUL;
    std::vector<Port> fresh;
    run([&] {
        stopped = mpPnp->stop(mpDevice->pdo());
        if (!NT_SUCCESS(stopped)) {
            return;
        }
        started = mpPnp->start(mpDevice->pdo());
        if (!NT_SUCCESS(started)) {
            // As after a failed first start, the platform removes the device.
            mpPnp->remove(mpDevice->pdo());
            mDeviceArrived = false;
        }
    });
    if (!NT_SUCCESS(stopped)) {
        return false;
    }
    // The stop let go of every port; the restart registered new ones, which
    // take the old ones' numbers.
    forgetPorts(0);
    mStartedAfterStop = NT_SUCCESS(started);
    if (mStartedAfterStop) {
        // The second device's ports are set aside so that the first device's new ones go in front.
        // With ports 1 and 2 on the first device and 3 on the second, 3 is put back after the new
        // 1 and 2 and keeps its number if the first device registers two again.
        std::vector<Port> others;
        for (Port& port : mPorts) {
            if (port.device != 0) {
                others.push_back(std::move(port));
            }
        }
        mPorts.clear();
        ProbeResult probe;
        run([&] { appendPorts(0, probe); });
        for (Port& port : others) {
            mPorts.push_back(std::move(port));
        }
    }
    return true;
}

std::vector<CapturedTransfer> KernelMachine::transfersOf(uint32_t device) const {
    const sim::UsbDevice* pDevice = usbDevice(device);
    if (pDevice == nullptr) {
        return {};
    }
    const std::vector<sim::UrbRecord> urbs = pDevice->urbs();
    return capturedTransfers(urbs);
}

// A pin object alone does not count as open: it must still have a stream behind it.
bool KernelMachine::streamOpen(uint32_t stream) const {
    return stream < mStreams.size() && mStreams[stream].pPin && mStreams[stream].pPin->pin().stream() != nullptr;
}

} // namespace txq7sim
