// IRPs: allocation, initialisation, reuse, freeing and the I/O manager's own
// device-control requests, with a record per IRP for the verifier.
#include "sim/kernel/IoManager.h"

#include "sim/kernel/Kernel.h"
#include "sim/kernel/Pool.h"
#include "sim/kernel/Scheduler.h"

#include <cstdio>
#include <cstring>

namespace sim {

namespace {

constexpr ULONG kIrpTag = 0x20707249; // 'Irp '

// IoInitializeIrp on raw memory: zeroed, no location in use yet.
void initializeIrpMemory(PIRP pIrp, USHORT packetSize, CCHAR stackSize) {
    // Wipes the whole packet, allocation flags included, so whatever must survive has to be saved
    // by the caller beforehand. packetSize has to cover the header and all stack locations.
    std::memset(pIrp, 0, packetSize);
    pIrp->Type = IO_TYPE_IRP;
    pIrp->Size = packetSize;
    pIrp->StackCount = stackSize;
    // One past the last location, meaning that no driver owns the IRP yet. With stackSize 2 this
    // is 3, and the pointer set below stands just behind the second location; the next location is
    // then number 2, the one the first driver gets.
    pIrp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
    // An empty list entry points at itself, not at null.
    pIrp->ThreadListEntry.Flink = &pIrp->ThreadListEntry;
    pIrp->ThreadListEntry.Blink = &pIrp->ThreadListEntry;
    pIrp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(pIrp + 1) + stackSize;
}


} // namespace

// Called with mMutex held. The pool keeps a freed block's address out of use
// for a while, so the record stays meaningful until the address comes back.
void IoManager::rememberGone(PIRP pIrp, bool completed) {
    // Keeps the map bounded by dropping all notes at once when it is full; only the detail in
    // later messages is lost.
    if (mGoneIrps.size() >= Pool::kQuarantineBlocksMax) {
        mGoneIrps.clear();
    }
    mGoneIrps[pIrp] = GoneIrp{completed, mKernel.scheduler().whereAmI()};
}

std::string IoManager::describeIrp(PIRP pIrp) const {
    return "IRP " + hexAddress(pIrp) + " " + mKernel.pool().describe(pIrp);
}

void IoManager::registerIrp(PIRP pIrp, IrpOrigin origin) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    IrpRecord record;
    record.origin = origin;
    // Replaces any record left at this address, so state and epoch start afresh. The gone note
    // must go too, or a live IRP would be described by its predecessor's end. The mutex is
    // recursive because initializeIrp calls this with it held.
    mIrps[pIrp] = std::move(record);
    mGoneIrps.erase(pIrp);
}

PIRP IoManager::allocateIrp(CCHAR stackSize, const void* pCaller, AllocationOrigin origin) {
    checkIrql(DISPATCH_LEVEL, "IoAllocateIrp");
    // Refused before the size is computed, since an IRP without a location could not be sent to
    // any driver.
    if (stackSize < 1) {
        mKernel.verifier().record("io.irp-stack-size", "IoAllocateIrp asked for " + std::to_string(stackSize) +
                                                           " stack locations by " + mKernel.scheduler().whereAmI());
        return nullptr;
    }
    USHORT size = IoSizeOfIrp(stackSize);
    PIRP pIrp = static_cast<PIRP>(mKernel.pool().allocate(size, kIrpTag, BlockKind::Irp, pCaller, origin));
    if (pIrp == nullptr) {
        return nullptr;
    }
    // The packet is filled in before it is registered, so a record never refers to raw memory.
    initializeIrpMemory(pIrp, size, stackSize);
    registerIrp(pIrp, IrpOrigin::Allocated);
    return pIrp;
}

void IoManager::initializeIrp(PIRP pIrp, USHORT packetSize, CCHAR stackSize) {
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        auto it = mIrps.find(pIrp);
        // Must come before the memory is wiped: the lower driver still uses the stack locations in
        // it.
        if (it != mIrps.end() && it->second.state == IrpState::Submitted) {
            mKernel.verifier().record("io.irp-freed-while-owned-below",
                                      describeIrp(pIrp) + " was initialized again while a lower driver holds it");
            return;
        }
    }
    initializeIrpMemory(pIrp, packetSize, stackSize);
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    auto it = mIrps.find(pIrp);
    if (it == mIrps.end()) {
        registerIrp(pIrp, IrpOrigin::Initialized);
    } else {
        // A known IRP keeps its origin, so one from IoAllocateIrp can still go back through
        // IoFreeIrp after being initialized again. The new epoch makes any value taken earlier
        // stop matching.
        it->second.state = IrpState::Idle;
        ++it->second.epoch;
    }
}

void IoManager::reuseIrp(PIRP pIrp, NTSTATUS status) {
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        auto it = mIrps.find(pIrp);
        if (it == mIrps.end()) {
            mKernel.verifier().record("io.unknown-irp", "IoReuseIrp on " + hexAddress(pIrp) + ", which is not a live IRP");
            return;
        }
        // Checked here although initializeIrp checks too: that one would merely return, and the
        // lines below would then write flags and status into an IRP that a lower driver holds.
        if (it->second.state == IrpState::Submitted) {
            mKernel.verifier().record("io.irp-freed-while-owned-below",
                                      describeIrp(pIrp) + " was reused while a lower driver holds it");
            return;
        }
    }
    // Saved around the wipe, which would clear the flags. Size and StackCount need no such care,
    // as they are passed by value before the wipe starts.
    UCHAR allocationFlags = pIrp->AllocationFlags;
    initializeIrp(pIrp, pIrp->Size, pIrp->StackCount);
    pIrp->AllocationFlags = allocationFlags;
    // Set last, because the wipe leaves the status zero.
    pIrp->IoStatus.Status = status;
}

// Decides by state and origin whether the memory goes back to the pool. The two early returns keep
// it; every other path, an unknown IRP included, ends in the pool's free after the mutex is
// released.
void IoManager::freeIrp(PIRP pIrp, const void* pCaller) {
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        auto it = mIrps.find(pIrp);
        if (it != mIrps.end()) {
            IrpRecord& record = it->second;
            // A routine may free its own IRP while it runs at the top of the
            // stack; anywhere below, the IRP still belongs to a lower driver.
            bool ownedBelow = record.state == IrpState::Submitted ||
                              (record.state == IrpState::Completing && pIrp->CurrentLocation <= pIrp->StackCount);
            // While completing, the location tells who owns the IRP. With StackCount 2, location 3
            // is the top and the owner may free it, whereas at location 2 or 1 it may not.
            if (ownedBelow) {
                mKernel.verifier().record("io.irp-freed-while-owned-below",
                                          describeIrp(pIrp) + " was freed by " + mKernel.scheduler().whereAmI() +
                                              " while a lower driver holds it");
                // Kept: the lower driver will still complete it.
                record.abandoned = true;
                return;
            }
            if (record.origin == IrpOrigin::Initialized) {
                mKernel.verifier().record("io.irp-wrong-free", describeIrp(pIrp) +
                                                                   " was set up by IoInitializeIrp in the caller's "
                                                                   "memory and freed with IoFreeIrp");
                // Only the record goes. The memory is the caller's and did not come from here as
                // an IRP block, so the pool's free must not see it.
                mIrps.erase(it);
                return;
            }
            // Held means a completion routine stopped the completion and took the IRP back, which
            // makes freeing it the owner's job. In other states the misuse is recorded and the
            // free still goes ahead.
            if (record.origin == IrpOrigin::Built && record.state != IrpState::Held) {
                mKernel.verifier().record("io.irp-wrong-free",
                                          describeIrp(pIrp) + " from IoBuildDeviceIoControlRequest was freed with "
                                                              "IoFreeIrp; the I/O manager frees it at completion");
            }
            mIrps.erase(it);
            rememberGone(pIrp, false);
        }
    }
    // An unknown or already freed IRP: the pool records which.
    mKernel.pool().free(pIrp, 0, BlockKind::Irp, pCaller);
}

PIRP IoManager::buildDeviceIoControlRequest(ULONG ioControlCode, PDEVICE_OBJECT pDevice, PVOID pInput,
                                            ULONG inputBytes, PVOID pOutput, ULONG outputBytes, BOOLEAN internal,
                                            PKEVENT pEvent, PIO_STATUS_BLOCK pIoStatus, const void* pCaller) {
    checkIrql(PASSIVE_LEVEL, "IoBuildDeviceIoControlRequest");
    // Sized by the target device, which gives every driver from there down a location of its own.
    PIRP pIrp = allocateIrp(pDevice->StackSize, pCaller);
    if (pIrp == nullptr) {
        return nullptr;
    }
    // The parameters go into the next location because that becomes the current one when the IRP
    // is sent to the device.
    PIO_STACK_LOCATION pNext = IoGetNextIrpStackLocation(pIrp);
    pNext->MajorFunction = internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    pNext->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
    pNext->Parameters.DeviceIoControl.InputBufferLength = inputBytes;
    pNext->Parameters.DeviceIoControl.OutputBufferLength = outputBytes;
    pIrp->UserIosb = pIoStatus;
    pIrp->UserEvent = pEvent;
    pIrp->RequestorMode = KernelMode;

    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // Finds the record allocateIrp has just made and changes its origin. The reference stays valid
    // while other entries come and go, as std::map does not move its elements.
    IrpRecord& record = mIrps[pIrp];
    record.origin = IrpOrigin::Built;
    // The low two bits of a control code are its transfer method. Any method but buffered takes
    // the else branch, where the caller's pointers are passed on unchanged.
    if ((ioControlCode & 3) == METHOD_BUFFERED) {
        // One system buffer for both directions, as the platform does.
        ULONG bytes = inputBytes > outputBytes ? inputBytes : outputBytes;
        // The larger length serves both directions: 16 bytes in and 64 out need one buffer of 64.
        // With both lengths 0 there is no buffer, and null is then no failure, hence the test of
        // bytes below.
        PVOID pBuffer = bytes == 0 ? nullptr : mKernel.pool().allocate(bytes, kIrpTag, BlockKind::Pool, pCaller);
        if (bytes != 0 && pBuffer == nullptr) {
            // Undone by hand, not through freeIrp, which would record a wrong free for a built IRP
            // that was never sent.
            mIrps.erase(pIrp);
            mKernel.pool().free(pIrp, 0, BlockKind::Irp, pCaller);
            return nullptr;
        }
        // Skipped for zero bytes, when the input pointer or the buffer may be null. Only the input
        // is copied; bytes beyond it are not cleared here.
        if (inputBytes != 0) {
            std::memcpy(pBuffer, pInput, inputBytes);
        }
        pIrp->AssociatedIrp.SystemBuffer = pBuffer;
        record.pSystemBuffer = pBuffer;
        // The IRP itself does not carry the caller's output address in this branch, so the record
        // is where it is kept.
        record.pUserOutput = pOutput;
        record.outputBytes = outputBytes;
    } else {
        pNext->Parameters.DeviceIoControl.Type3InputBuffer = pInput;
        pIrp->UserBuffer = pOutput;
    }
    return pIrp;
}

void IoManager::onMemoryFreed(const void* pBase, size_t bytes) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    const char* pBegin = static_cast<const char*>(pBase);
    for (auto it = mIrps.begin(); it != mIrps.end();) {
        const char* pIrp = reinterpret_cast<const char*>(it->first);
        // The range is half open: for a block of 100 bytes, an IRP at offset 99 matches and one at
        // offset 100 does not. IRPs of other origins are left to the paths that free them.
        if (it->second.origin == IrpOrigin::Initialized && pIrp >= pBegin && pIrp < pBegin + bytes) {
            if (it->second.state == IrpState::Submitted) {
                mKernel.verifier().record("io.irp-freed-while-owned-below",
                                          "the memory of IRP " + hexAddress(it->first) + " was freed while a lower driver "
                                                                                  "holds it");
            }
            // The record goes even after a misuse was recorded, since the memory behind it is
            // about to be given back. erase returns the next entry, so the loop must not advance
            // as well.
            it = mIrps.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace sim

// ---------------------------------------------------------------------------
// Platform functions

using sim::Kernel;

extern "C" PIRP NTAPI IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota) {
    (void)ChargeQuota;
    // The return address is taken in the platform function itself, so it points into the calling
    // driver; taken any deeper, it would point into the simulator.
    return Kernel::current().io().allocateIrp(StackSize, __builtin_return_address(0));
}

extern "C" VOID NTAPI IoFreeIrp(PIRP Irp) { Kernel::current().io().freeIrp(Irp, __builtin_return_address(0)); }

extern "C" VOID NTAPI IoReuseIrp(PIRP Irp, NTSTATUS Iostatus) { Kernel::current().io().reuseIrp(Irp, Iostatus); }

extern "C" VOID NTAPI IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize) {
    Kernel::current().io().initializeIrp(Irp, PacketSize, StackSize);
}

extern "C" PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                                    PVOID InputBuffer, ULONG InputBufferLength, PVOID OutputBuffer,
                                                    ULONG OutputBufferLength, BOOLEAN InternalDeviceIoControl,
                                                    PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
    return Kernel::current().io().buildDeviceIoControlRequest(
        IoControlCode, DeviceObject, InputBuffer, InputBufferLength, OutputBuffer, OutputBufferLength,
        InternalDeviceIoControl, Event, IoStatusBlock, __builtin_return_address(0));
}
