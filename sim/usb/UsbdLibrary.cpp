// The two USBD library functions the driver calls, written from their public
// documentation. Like the platform's library they trust the wTotalLength of
// the configuration descriptor they are given and the bNumEndpoints of the
// interface descriptors they are handed: bounding those to the bytes really
// held is the caller's job, and the verifier-backed tests check that the
// driver does it.
#include "platform/Kernel.h"
#include "platform/Usb.h"

#include <cstddef>
#include <cstring>

namespace {

// Whether an interface descriptor matches one criterion (-1 matches any).
bool matches(LONG wanted, UCHAR value) {
    return wanted == -1 || wanted == static_cast<LONG>(value);
}

} // namespace

extern "C" PUSB_INTERFACE_DESCRIPTOR NTAPI USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition, LONG InterfaceNumber,
    LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass, LONG InterfaceProtocol) {
    if (ConfigurationDescriptor == nullptr || StartPosition == nullptr) {
        return nullptr;
    }
    UCHAR* const pBegin = reinterpret_cast<UCHAR*>(ConfigurationDescriptor);
    UCHAR* const pEnd = pBegin + ConfigurationDescriptor->wTotalLength;
    UCHAR* p = static_cast<UCHAR*>(StartPosition);
    if (p < pBegin || p >= pEnd) {
        return nullptr;
    }
    // A descriptor of length 0 or 1 would never advance: the search ends
    // there. The library does not insist on bLength 9 for an interface
    // descriptor, only that the fields it compares lie inside the set, so a
    // caller must check the bLength of what it gets back.
    while (pEnd - p >= 2 && p[0] >= 2) {
        if (p[1] == USB_INTERFACE_DESCRIPTOR_TYPE && pEnd - p >= static_cast<ptrdiff_t>(sizeof(USB_INTERFACE_DESCRIPTOR))) {
            auto* pInterface = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(p);
            if (matches(InterfaceNumber, pInterface->bInterfaceNumber) &&
                matches(AlternateSetting, pInterface->bAlternateSetting) &&
                matches(InterfaceClass, pInterface->bInterfaceClass) &&
                matches(InterfaceSubClass, pInterface->bInterfaceSubClass) &&
                matches(InterfaceProtocol, pInterface->bInterfaceProtocol)) {
                return pInterface;
            }
        }
        if (pEnd - p < p[0]) {
            break;
        }
        p += p[0];
    }
    return nullptr;
}

extern "C" PURB NTAPI USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                        PUSBD_INTERFACE_LIST_ENTRY InterfaceList) {
    if (ConfigurationDescriptor == nullptr || InterfaceList == nullptr) {
        return nullptr;
    }
    size_t interfaces = 0;
    size_t bytes = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    for (PUSBD_INTERFACE_LIST_ENTRY pEntry = InterfaceList; pEntry->InterfaceDescriptor != nullptr; ++pEntry) {
        bytes += GET_USBD_INTERFACE_SIZE(pEntry->InterfaceDescriptor->bNumEndpoints);
        ++interfaces;
    }
    // The request's length is 16 bits; an empty list selects nothing.
    if (interfaces == 0 || bytes > 0xFFFF) {
        return nullptr;
    }
    auto* pUrb = static_cast<PURB>(ExAllocatePool(NonPagedPool, bytes));
    if (pUrb == nullptr) {
        return nullptr;
    }
    std::memset(pUrb, 0, bytes);
    pUrb->UrbHeader.Length = static_cast<USHORT>(bytes);
    pUrb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    pUrb->UrbSelectConfiguration.ConfigurationDescriptor = ConfigurationDescriptor;

    UCHAR* pRecord = reinterpret_cast<UCHAR*>(&pUrb->UrbSelectConfiguration.Interface);
    for (PUSBD_INTERFACE_LIST_ENTRY pEntry = InterfaceList; pEntry->InterfaceDescriptor != nullptr; ++pEntry) {
        const PUSB_INTERFACE_DESCRIPTOR pDescriptor = pEntry->InterfaceDescriptor;
        auto* pInterface = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(pRecord);
        pInterface->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(pDescriptor->bNumEndpoints));
        pInterface->InterfaceNumber = pDescriptor->bInterfaceNumber;
        pInterface->AlternateSetting = pDescriptor->bAlternateSetting;
        pInterface->NumberOfPipes = pDescriptor->bNumEndpoints;
        for (ULONG pipe = 0; pipe < pInterface->NumberOfPipes; ++pipe) {
            pInterface->Pipes[pipe].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
            pInterface->Pipes[pipe].PipeFlags = 0;
        }
        pEntry->Interface = pInterface;
        pRecord += pInterface->Length;
    }
    return pUrb;
}
