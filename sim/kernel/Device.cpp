// Driver and device objects, device stacks, object references and device
// interfaces.
#include "sim/kernel/IoManager.h"

#include "sim/kernel/Kernel.h"
#include "sim/kernel/Pool.h"
#include "sim/kernel/Scheduler.h"
#include "sim/kernel/WideText.h"

#include <cstdio>
#include <cstring>

namespace sim {

namespace {

// Keeps the simulated driver and device objects in real pool blocks and pairs each with a record
// in mObjects that holds its kind, references and the device below it. The platform functions at
// the end forward to the IoManager of the current Kernel. A device is created under a driver
// object, attached, detached and then deleted, and its memory goes at deletion or with the last
// reference taken on it. Stacks are linked twice, upward through AttachedDevice in the object and
// downward through pAttachedTo in the record, and both links must change together. mMutex guards
// the records, the links and the interface list. Misuse mostly goes to the verifier as a named
// violation, and the call then returns without crashing.
constexpr ULONG kObjectTag = 0x6A624F49; // 'IObj'
// Rounds the object up to a multiple of 16 so that the extension behind it starts at such an
// offset: a size of 328 would become 336, and 336 would stay 336.
constexpr size_t kDeviceObjectBytes = (sizeof(DEVICE_OBJECT) + 15) & ~size_t{15};

// Widens each char to one code unit, which is right only for ASCII. The callers here pass decimal
// serials and GUID text.
std::u16string toUtf16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// "{7cea03c0-b596-49bb-a452-5f0a5147e7d2}", as the platform writes a class
// into a symbolic link.
std::string guidText(const GUID& guid) {
    // The text takes 38 characters, 36 for digits and dashes and two for the braces, plus the
    // terminator, so 39 of the 40 bytes are used.
    char text[40];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", guid.Data1, guid.Data2,
                  guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
                  guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

} // namespace

// Takes no lock, so the caller holds mMutex. The result points into mObjects and is good only
// until that entry is erased.
IoManager::ObjectRecord* IoManager::findObject(const void* pObject) {
    auto it = mObjects.find(pObject);
    return it == mObjects.end() ? nullptr : &it->second;
}

// Gives null for an unknown address, for a driver object and for a device that was deleted but
// still has references. That last case is how deleteDevice notices a second deletion while the
// record still exists.
IoManager::ObjectRecord* IoManager::findLiveDevice(const void* pDevice) {
    ObjectRecord* pRecord = findObject(pDevice);
    return pRecord == nullptr || pRecord->kind != ObjectRecord::Kind::Device || pRecord->deletePending ? nullptr
                                                                                                        : pRecord;
}

// The record goes before the memory. In the other order the pool could hand the same address to a
// new object, whose fresh record would then be erased here.
void IoManager::freeObject(PVOID pObject) {
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        mObjects.erase(pObject);
    }
    mKernel.pool().free(pObject, 0, BlockKind::Object, nullptr);
}

// The handler that createDriverObject puts in every dispatch slot. It completes the request, so a
// sender is not left waiting for a major function the driver never set.
NTSTATUS NTAPI IoManager::invalidDeviceRequest(PDEVICE_OBJECT pDevice, PIRP pIrp) {
    (void)pDevice;
    return completeIrp(pIrp, STATUS_INVALID_DEVICE_REQUEST);
}

// ---------------------------------------------------------------------------
// Driver objects

PDRIVER_OBJECT IoManager::createDriverObject(const std::u16string& name) {
    // The name is stored without a terminator, so Length and MaximumLength below are both this
    // byte count.
    size_t nameBytes = name.size() * sizeof(WCHAR);
    // Object, extension and name share one block, so a single freeObject releases all three and
    // none of them may be freed alone.
    size_t bytes = sizeof(DRIVER_OBJECT) + sizeof(DRIVER_EXTENSION) + nameBytes;
    auto* pDriver = static_cast<PDRIVER_OBJECT>(
        mKernel.pool().allocate(bytes, kObjectTag, BlockKind::Object, __builtin_return_address(0)));
    if (pDriver == nullptr) {
        return nullptr;
    }
    std::memset(pDriver, 0, bytes);
    // Adding one to the typed pointer steps over the whole driver object, and the same step over
    // the extension finds the place of the name.
    auto* pExtension = reinterpret_cast<PDRIVER_EXTENSION>(pDriver + 1);
    auto* pName = reinterpret_cast<PWCH>(pExtension + 1);
    std::memcpy(pName, name.data(), nameBytes);
    pDriver->Type = IO_TYPE_DRIVER;
    pDriver->Size = sizeof(DRIVER_OBJECT);
    pDriver->DriverExtension = pExtension;
    pExtension->DriverObject = pDriver;
    pDriver->DriverName.Buffer = pName;
    pDriver->DriverName.Length = static_cast<USHORT>(nameBytes);
    pDriver->DriverName.MaximumLength = static_cast<USHORT>(nameBytes);
    for (PDRIVER_DISPATCH& pDispatch : pDriver->MajorFunction) {
        pDispatch = invalidDeviceRequest;
    }
    // The lock is needed only from here on, since no lookup can find the object before its record
    // exists.
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    ObjectRecord& record = mObjects[pDriver];
    record.kind = ObjectRecord::Kind::Driver;
    record.where = mKernel.scheduler().whereAmI();
    record.name = name;
    return pDriver;
}

// A refused deletion changes nothing, so the driver object stays usable. Its devices must go
// first, because deleteDevice unlinks a device through its DriverObject pointer. A device that
// only waits for its last reference is already off the list and does not hold the driver back.
void IoManager::deleteDriverObject(PDRIVER_OBJECT pDriver) {
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        ObjectRecord* pRecord = findObject(pDriver);
        if (pRecord == nullptr || pRecord->kind != ObjectRecord::Kind::Driver) {
            mKernel.verifier().record("io.unknown-driver", "deleting " + hexAddress(pDriver) + ", not a driver object");
            return;
        }
        if (pDriver->DeviceObject != nullptr) {
            mKernel.verifier().record("io.driver-has-devices", "driver object " + hexAddress(pDriver) +
                                                                   " deleted while device " +
                                                                   hexAddress(pDriver->DeviceObject) + " exists");
            return;
        }
    }
    freeObject(pDriver);
}

// ---------------------------------------------------------------------------
// Device objects

NTSTATUS IoManager::createDevice(PDRIVER_OBJECT pDriver, ULONG extensionBytes, PUNICODE_STRING pName,
                                 DEVICE_TYPE type, ULONG characteristics, PDEVICE_OBJECT* ppDevice,
                                 const void* pCaller) {
    // The caller's pointer is cleared before the checks below, so it is null after each failure
    // return.
    checkIrql(PASSIVE_LEVEL, "IoCreateDevice");
    *ppDevice = nullptr;
    std::u16string name = toU16(pName);
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        ObjectRecord* pRecord = findObject(pDriver);
        if (pRecord == nullptr || pRecord->kind != ObjectRecord::Kind::Driver) {
            mKernel.verifier().record("io.unknown-driver", "IoCreateDevice for " + hexAddress(pDriver) +
                                                               ", not a driver object");
            return STATUS_INVALID_PARAMETER;
        }
        // Unnamed devices never collide with each other. A deleted device that is still referenced
        // keeps its record, and so its name stays taken until the last reference goes.
        for (const auto& [pObject, record] : mObjects) {
            if (!name.empty() && record.kind == ObjectRecord::Kind::Device && record.name == name) {
                return STATUS_OBJECT_NAME_COLLISION;
            }
        }
    }
    size_t bytes = kDeviceObjectBytes + extensionBytes;
    auto* pDevice = static_cast<PDEVICE_OBJECT>(mKernel.pool().allocate(bytes, kObjectTag, BlockKind::Object, pCaller));
    if (pDevice == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The platform zeroes the object and its extension.
    std::memset(pDevice, 0, bytes);
    pDevice->Type = IO_TYPE_DEVICE;
    pDevice->Size = static_cast<USHORT>(kDeviceObjectBytes + extensionBytes);
    pDevice->DriverObject = pDriver;
    // On the platform a driver clears this flag itself once a device made in its AddDevice routine
    // is ready.
    pDevice->Flags = DO_DEVICE_INITIALIZING;
    pDevice->Characteristics = characteristics;
    // Without an extension the pointer is null, not an address just past the object.
    pDevice->DeviceExtension = extensionBytes == 0 ? nullptr : reinterpret_cast<uint8_t*>(pDevice) + kDeviceObjectBytes;
    pDevice->DeviceType = type;
    // A device that stands alone needs one stack location per request. Attaching it to a stack
    // raises the number.
    pDevice->StackSize = 1;
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // New devices go to the head of the list: after creating A and then B, the driver's list reads
    // B, A.
    pDevice->NextDevice = pDriver->DeviceObject;
    pDriver->DeviceObject = pDevice;
    ObjectRecord& record = mObjects[pDevice];
    record.kind = ObjectRecord::Kind::Device;
    record.where = mKernel.scheduler().whereAmI();
    record.pCaller = pCaller;
    // The serial, not the address, identifies the device in symbolic links, so a later device at a
    // reused address gets links of its own.
    record.serial = ++mDeviceSerial;
    record.name = name;
    *ppDevice = pDevice;
    return STATUS_SUCCESS;
}

void IoManager::deleteDevice(PDEVICE_OBJECT pDevice) {
    checkIrql(PASSIVE_LEVEL, "IoDeleteDevice");
    // A unique_lock, because the lock must be released by hand before freeObject at the end.
    std::unique_lock<std::recursive_mutex> lock(mMutex);
    ObjectRecord* pRecord = findLiveDevice(pDevice);
    if (pRecord == nullptr) {
        mKernel.verifier().record("io.unknown-device", "IoDeleteDevice on " + hexAddress(pDevice) +
                                                           ", not a live device object (deleted twice?)");
        return;
    }
    checkWorkItemsOf(pDevice);
    // This is recorded but does not stop the deletion, which goes on below.
    if (pDevice->AttachedDevice != nullptr) {
        mKernel.verifier().record("io.delete-attached", "device " + hexAddress(pDevice) + " was deleted while device " +
                                                            hexAddress(pDevice->AttachedDevice) + " is attached above it");
    }
    if (pRecord->pAttachedTo != nullptr) {
        mKernel.verifier().record("io.delete-without-detach", "device " + hexAddress(pDevice) +
                                                                  " was deleted while attached to device " +
                                                                  hexAddress(pRecord->pAttachedTo) +
                                                                  " (IoDetachDevice first)");
        // Both directions of the link are cut, so the lower device does not keep a pointer to
        // memory that is about to be freed.
        pRecord->pAttachedTo->AttachedDevice = nullptr;
        pRecord->pAttachedTo = nullptr;
    }
    // Walks the links themselves instead of the devices, so the head needs no special case. With a
    // list C, B, A and B deleted, ppLink stops at C's NextDevice and sets it to A.
    for (PDEVICE_OBJECT* ppLink = &pDevice->DriverObject->DeviceObject; *ppLink != nullptr;
         ppLink = &(*ppLink)->NextDevice) {
        if (*ppLink == pDevice) {
            *ppLink = pDevice->NextDevice;
            break;
        }
    }
    // The entries stay in the list without a device. setDeviceInterfaceState skips such entries,
    // so a link of a deleted device can't be enabled again.
    for (DeviceInterface& deviceInterface : mInterfaces) {
        if (deviceInterface.pPhysicalDevice == pDevice) {
            deviceInterface.enabled = false;
            deviceInterface.pPhysicalDevice = nullptr;
        }
    }
    // As on the platform, the memory stays until the last reference goes.
    if (!pRecord->refs.empty()) {
        // From here on findLiveDevice no longer returns the device, while findObject still does,
        // so that dereferenceObject can find the record and free the memory.
        pRecord->deletePending = true;
        return;
    }
    lock.unlock();
    freeObject(pDevice);
}

PDEVICE_OBJECT IoManager::attachDeviceToDeviceStack(PDEVICE_OBJECT pSource, PDEVICE_OBJECT pTarget) {
    checkIrql(PASSIVE_LEVEL, "IoAttachDeviceToDeviceStack");
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    ObjectRecord* pSourceRecord = findObject(pSource);
    ObjectRecord* pTargetRecord = findObject(pTarget);
    if (pSourceRecord == nullptr || pTargetRecord == nullptr || pTargetRecord->deletePending ||
        pSourceRecord->kind != ObjectRecord::Kind::Device || pTargetRecord->kind != ObjectRecord::Kind::Device) {
        mKernel.verifier().record("io.unknown-device", "IoAttachDeviceToDeviceStack of " + hexAddress(pSource) + " to " +
                                                           hexAddress(pTarget) + ": not both live device objects");
        return nullptr;
    }
    // The source goes on top of the whole stack, not directly on the target. The returned device
    // is the one now right below it, which may differ from pTarget and is the one to pass to
    // detachDevice later.
    PDEVICE_OBJECT pTop = pTarget;
    while (pTop->AttachedDevice != nullptr) {
        pTop = pTop->AttachedDevice;
    }
    pTop->AttachedDevice = pSource;
    pSourceRecord->pAttachedTo = pTop;
    // One location more than the device below: on a target of size 1 that already carries a filter
    // of size 2, the new device gets 3.
    pSource->StackSize = static_cast<CCHAR>(pTop->StackSize + 1);
    return pTop;
}

// Takes the lower device, not the one being removed, and detaches whatever sits directly above it.
// The detached device keeps the StackSize it got when it was attached.
void IoManager::detachDevice(PDEVICE_OBJECT pTarget) {
    checkIrql(PASSIVE_LEVEL, "IoDetachDevice");
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    PDEVICE_OBJECT pAbove = pTarget->AttachedDevice;
    ObjectRecord* pAboveRecord = pAbove == nullptr ? nullptr : findObject(pAbove);
    if (pAboveRecord == nullptr) {
        mKernel.verifier().record("io.detach-nothing", "IoDetachDevice on " + hexAddress(pTarget) +
                                                           ", which has no device attached above it");
        return;
    }
    pAboveRecord->pAttachedTo = nullptr;
    pTarget->AttachedDevice = nullptr;
}

PDEVICE_OBJECT IoManager::deviceAttachmentBaseRef(PDEVICE_OBJECT pDevice, const void* pCaller) {
    PDEVICE_OBJECT pBase = pDevice;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        // Goes down through the records, because a device object itself points only upward. An
        // unknown device ends the loop at once, and referenceObject then records the violation.
        for (ObjectRecord* pRecord = findObject(pBase); pRecord != nullptr && pRecord->pAttachedTo != nullptr;
             pRecord = findObject(pBase)) {
            pBase = pRecord->pAttachedTo;
        }
    }
    // The result carries a reference that the caller must give back with ObfDereferenceObject, or
    // a later deletion of the device stays pending.
    referenceObject(pBase, pCaller);
    return pBase;
}

PDEVICE_OBJECT IoManager::attachedDeviceReference(PDEVICE_OBJECT pDevice, const void* pCaller) {
    PDEVICE_OBJECT pTop = pDevice;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        // A device with nothing above it is its own top and is returned, with a new reference as
        // well.
        while (pTop->AttachedDevice != nullptr) {
            pTop = pTop->AttachedDevice;
        }
    }
    referenceObject(pTop, pCaller);
    return pTop;
}

// ---------------------------------------------------------------------------
// References

LONG_PTR IoManager::referenceObject(PVOID pObject, const void* pCaller) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    ObjectRecord* pRecord = findObject(pObject);
    if (pRecord == nullptr) {
        mKernel.verifier().record("ob.unknown-object", "ObfReferenceObject on " + hexAddress(pObject) +
                                                           ", not a live object, by " + mKernel.scheduler().whereAmI());
        return 0;
    }
    // Each reference keeps the place and the code address that took it, and the size of this list
    // is the count. The first one makes the function return 2.
    pRecord->refs.push_back({mKernel.scheduler().whereAmI(), pCaller});
    // The creator's own reference counts too.
    return static_cast<LONG_PTR>(pRecord->refs.size()) + 1;
}

LONG_PTR IoManager::dereferenceObject(PVOID pObject, const void* pCaller) {
    std::unique_lock<std::recursive_mutex> lock(mMutex);
    ObjectRecord* pRecord = findObject(pObject);
    // The creator's reference is not in refs, so an attempt to drop it here is recorded as a
    // violation. Only deleteDevice or deleteDriverObject gives it up.
    if (pRecord == nullptr || pRecord->refs.empty()) {
        mKernel.verifier().record("ob.dereference-unreferenced",
                                  "ObfDereferenceObject on " + hexAddress(pObject) + ", which holds no reference taken "
                                                                              "with ObfReferenceObject, by " +
                                      mKernel.scheduler().whereAmI() + " from " + mKernel.pool().describeCode(pCaller));
        return 0;
    }
    // Removes the newest entry, whoever took it, so after mixed calls the entries left may name
    // other takers than those still holding a reference.
    pRecord->refs.pop_back();
    LONG_PTR remaining = static_cast<LONG_PTR>(pRecord->refs.size());
    // With two references on a deleted device, the first call returns 2 and the second frees the
    // object and returns 0. On a device not deleted, the second would return 1 for the creator.
    if (remaining == 0 && pRecord->deletePending) {
        lock.unlock();
        freeObject(pObject);
        return 0;
    }
    return remaining + 1;
}

// ---------------------------------------------------------------------------
// Device interfaces

std::u16string IoManager::makeSymbolicLink(PDEVICE_OBJECT pDevice, const GUID& guid,
                                           const std::u16string& reference) {
    std::u16string link = u"\\??\\SIM#TXQ7#" + toUtf16(std::to_string(findObject(pDevice)->serial)) + u"#" +
                          toUtf16(guidText(guid));
    if (!reference.empty()) {
        link += u"\\" + reference;
    }
    return link;
}

NTSTATUS IoManager::registerDeviceInterface(PDEVICE_OBJECT pDevice, const GUID* pClass, PUNICODE_STRING pReference,
                                            PUNICODE_STRING pSymbolicLink, const void* pCaller) {
    checkIrql(PASSIVE_LEVEL, "IoRegisterDeviceInterface");
    std::u16string reference = toU16(pReference);
    std::u16string link;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        ObjectRecord* pRecord = findObject(pDevice);
        // Only a physical device object (the bottom of its stack) has interfaces.
        if (pRecord == nullptr || pRecord->kind != ObjectRecord::Kind::Device || pRecord->pAttachedTo != nullptr) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        link = makeSymbolicLink(pDevice, *pClass, reference);
        bool known = false;
        // The link is built only from device, class and reference, so registering the same three
        // again finds the old entry and keeps its enabled state. The caller still gets a new copy
        // of the link.
        for (const DeviceInterface& deviceInterface : mInterfaces) {
            known = known || deviceInterface.symbolicLink == link;
        }
        if (!known) {
            // A new interface starts disabled until setDeviceInterfaceState turns it on.
            mInterfaces.push_back(DeviceInterface{pDevice, *pClass, reference, link, false});
        }
    }
    // Counts the terminator, which Length below leaves out: a link of 60 characters takes 122
    // bytes, with Length 120 and MaximumLength 122.
    size_t bytes = (link.size() + 1) * sizeof(WCHAR);
    auto* pBuffer = static_cast<PWCH>(mKernel.pool().allocate(bytes, 0, BlockKind::UnicodeString, pCaller));
    if (pBuffer == nullptr) {
        // The interface stays registered in this case and pSymbolicLink is left untouched. A
        // repeated call finds the entry and only has to allocate the string.
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memcpy(pBuffer, link.c_str(), bytes);
    // The buffer now belongs to the caller, who frees it as a Unicode string, on the platform with
    // RtlFreeUnicodeString.
    pSymbolicLink->Buffer = pBuffer;
    pSymbolicLink->Length = static_cast<USHORT>(bytes - sizeof(WCHAR));
    pSymbolicLink->MaximumLength = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

NTSTATUS IoManager::setDeviceInterfaceState(PUNICODE_STRING pSymbolicLink, BOOLEAN enable) {
    checkIrql(PASSIVE_LEVEL, "IoSetDeviceInterfaceState");
    std::u16string link = toU16(pSymbolicLink);
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    for (DeviceInterface& deviceInterface : mInterfaces) {
        // The link must match exactly, reference part included. Setting the state an interface
        // already has succeeds too.
        if (deviceInterface.symbolicLink == link && deviceInterface.pPhysicalDevice != nullptr) {
            deviceInterface.enabled = enable != FALSE;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

} // namespace sim

// ---------------------------------------------------------------------------
// Platform functions

using sim::Kernel;

extern "C" NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                         PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                                         ULONG DeviceCharacteristics, BOOLEAN Exclusive, PDEVICE_OBJECT* DeviceObject) {
    (void)Exclusive;
    // The return address is taken here, in the exported function itself, so that it names the code
    // that called IoCreateDevice. Taken inside createDevice it would point back into this wrapper.
    return Kernel::current().io().createDevice(DriverObject, DeviceExtensionSize, DeviceName, DeviceType,
                                               DeviceCharacteristics, DeviceObject, __builtin_return_address(0));
}

extern "C" VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject) { Kernel::current().io().deleteDevice(DeviceObject); }

extern "C" PDEVICE_OBJECT NTAPI IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice) {
    return Kernel::current().io().attachDeviceToDeviceStack(SourceDevice, TargetDevice);
}

extern "C" VOID NTAPI IoDetachDevice(PDEVICE_OBJECT TargetDevice) { Kernel::current().io().detachDevice(TargetDevice); }

extern "C" PDEVICE_OBJECT NTAPI IoGetDeviceAttachmentBaseRef(PDEVICE_OBJECT DeviceObject) {
    return Kernel::current().io().deviceAttachmentBaseRef(DeviceObject, __builtin_return_address(0));
}

extern "C" PDEVICE_OBJECT NTAPI IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject) {
    return Kernel::current().io().attachedDeviceReference(DeviceObject, __builtin_return_address(0));
}

extern "C" NTSTATUS NTAPI IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, CONST GUID* InterfaceClassGuid,
                                                    PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName) {
    return Kernel::current().io().registerDeviceInterface(PhysicalDeviceObject, InterfaceClassGuid, ReferenceString,
                                                          SymbolicLinkName, __builtin_return_address(0));
}

extern "C" NTSTATUS NTAPI IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable) {
    return Kernel::current().io().setDeviceInterfaceState(SymbolicLinkName, Enable);
}

// Returns the new count with the creator's reference included, or 0 when the address is no known
// object.
extern "C" LONG_PTR FASTCALL ObfReferenceObject(PVOID Object) {
    return Kernel::current().io().referenceObject(Object, __builtin_return_address(0));
}

// May free the object, so the caller must not touch it afterwards unless it holds another
// reference.
extern "C" LONG_PTR FASTCALL ObfDereferenceObject(PVOID Object) {
    return Kernel::current().io().dereferenceObject(Object, __builtin_return_address(0));
}
