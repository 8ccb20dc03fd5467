// USB bus services as the driver sees them: the standard descriptors of the
// USB 2.0 standard (chapter 9), the URBs it sends to the bus driver with
// IOCTL_INTERNAL_USB_SUBMIT_URB, the pipe and interface information that a
// configuration request returns, and the two USBD library functions that
// parse a configuration and build its selection request.
//
// Names, field orders and x64 sizes follow the platform's public
// documentation; only what the driver or the simulated bus uses is declared.
// The audio and MIDI class codes are not platform names and live with the
// driver (usb/UsbMidiDescriptors.h).
#pragma once

#include "platform/decl/Types.h"

typedef struct _MDL* PMDL;

// ---------------------------------------------------------------------------
// Standard descriptors: byte-packed, little-endian on the wire as in memory.

#define USB_DEVICE_DESCRIPTOR_TYPE 0x01
#define USB_CONFIGURATION_DESCRIPTOR_TYPE 0x02
#define USB_STRING_DESCRIPTOR_TYPE 0x03
#define USB_INTERFACE_DESCRIPTOR_TYPE 0x04
#define USB_ENDPOINT_DESCRIPTOR_TYPE 0x05

#define USB_DEVICE_CLASS_AUDIO 0x01

#define USB_ENDPOINT_DIRECTION_MASK 0x80
#define USB_ENDPOINT_DIRECTION_OUT(addr) (!((addr) & USB_ENDPOINT_DIRECTION_MASK))
#define USB_ENDPOINT_DIRECTION_IN(addr) ((addr) & USB_ENDPOINT_DIRECTION_MASK)

#define USB_ENDPOINT_TYPE_MASK 0x03
#define USB_ENDPOINT_TYPE_CONTROL 0x00
#define USB_ENDPOINT_TYPE_ISOCHRONOUS 0x01
#define USB_ENDPOINT_TYPE_BULK 0x02
#define USB_ENDPOINT_TYPE_INTERRUPT 0x03

#pragma pack(push, 1)

typedef struct _USB_COMMON_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
} USB_COMMON_DESCRIPTOR, *PUSB_COMMON_DESCRIPTOR;

typedef struct _USB_DEVICE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT bcdUSB;
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    UCHAR bMaxPacketSize0;
    USHORT idVendor;
    USHORT idProduct;
    USHORT bcdDevice;
    UCHAR iManufacturer;
    UCHAR iProduct;
    UCHAR iSerialNumber;
    UCHAR bNumConfigurations;
} USB_DEVICE_DESCRIPTOR, *PUSB_DEVICE_DESCRIPTOR;

typedef struct _USB_CONFIGURATION_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT wTotalLength;
    UCHAR bNumInterfaces;
    UCHAR bConfigurationValue;
    UCHAR iConfiguration;
    UCHAR bmAttributes;
    UCHAR MaxPower;
} USB_CONFIGURATION_DESCRIPTOR, *PUSB_CONFIGURATION_DESCRIPTOR;

typedef struct _USB_INTERFACE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bInterfaceNumber;
    UCHAR bAlternateSetting;
    UCHAR bNumEndpoints;
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
} USB_INTERFACE_DESCRIPTOR, *PUSB_INTERFACE_DESCRIPTOR;

typedef struct _USB_ENDPOINT_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bEndpointAddress;
    UCHAR bmAttributes;
    USHORT wMaxPacketSize;
    UCHAR bInterval;
} USB_ENDPOINT_DESCRIPTOR, *PUSB_ENDPOINT_DESCRIPTOR;

#pragma pack(pop)

static_assert(sizeof(USB_COMMON_DESCRIPTOR) == 2, "wire layout");
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18, "wire layout");
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, idVendor) == 8, "wire layout");
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, idProduct) == 10, "wire layout");
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9, "wire layout");
static_assert(offsetof(USB_CONFIGURATION_DESCRIPTOR, wTotalLength) == 2, "wire layout");
static_assert(offsetof(USB_CONFIGURATION_DESCRIPTOR, bNumInterfaces) == 4, "wire layout");
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9, "wire layout");
static_assert(offsetof(USB_INTERFACE_DESCRIPTOR, bNumEndpoints) == 4, "wire layout");
static_assert(offsetof(USB_INTERFACE_DESCRIPTOR, bInterfaceClass) == 5, "wire layout");
static_assert(offsetof(USB_INTERFACE_DESCRIPTOR, bInterfaceSubClass) == 6, "wire layout");
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7, "wire layout");
static_assert(offsetof(USB_ENDPOINT_DESCRIPTOR, wMaxPacketSize) == 4, "wire layout");

// ---------------------------------------------------------------------------
// Status of a URB, set by the bus driver in its header.

typedef LONG USBD_STATUS;

#define USBD_SUCCESS(Status) ((USBD_STATUS)(Status) >= 0)
#define USBD_PENDING(Status) ((ULONG)(Status) >> 30 == 1)
#define USBD_ERROR(Status) ((USBD_STATUS)(Status) < 0)

#define USBD_STATUS_SUCCESS ((USBD_STATUS)0x00000000L)
#define USBD_STATUS_PENDING ((USBD_STATUS)0x40000000L)
#define USBD_STATUS_STALL_PID ((USBD_STATUS)0xC0000004L)
#define USBD_STATUS_DEV_NOT_RESPONDING ((USBD_STATUS)0xC0000005L)
#define USBD_STATUS_INVALID_URB_FUNCTION ((USBD_STATUS)0x80000200L)
#define USBD_STATUS_INVALID_PARAMETER ((USBD_STATUS)0x80000300L)
#define USBD_STATUS_INVALID_PIPE_HANDLE ((USBD_STATUS)0x80000600L)
#define USBD_STATUS_INSUFFICIENT_RESOURCES ((USBD_STATUS)0xC0001000L)
#define USBD_STATUS_SET_CONFIG_FAILED ((USBD_STATUS)0xC0002000L)
#define USBD_STATUS_BUFFER_TOO_SMALL ((USBD_STATUS)0xC0003000L)
#define USBD_STATUS_INTERFACE_NOT_FOUND ((USBD_STATUS)0xC0004000L)
#define USBD_STATUS_DEVICE_GONE ((USBD_STATUS)0xC0007000L)
#define USBD_STATUS_CANCELED ((USBD_STATUS)0xC0010000L)

// ---------------------------------------------------------------------------
// Handles the bus driver hands out; opaque to the driver.

typedef PVOID USBD_PIPE_HANDLE;
typedef PVOID USBD_CONFIGURATION_HANDLE;
typedef PVOID USBD_INTERFACE_HANDLE;

typedef enum _USBD_PIPE_TYPE {
    UsbdPipeTypeControl,
    UsbdPipeTypeIsochronous,
    UsbdPipeTypeBulk,
    UsbdPipeTypeInterrupt
} USBD_PIPE_TYPE;

#define USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE 0xFFFFFFFF

// Filled by the bus driver for every pipe of a selected interface.
typedef struct _USBD_PIPE_INFORMATION {
    USHORT MaximumPacketSize;
    UCHAR EndpointAddress;
    UCHAR Interval;
    USBD_PIPE_TYPE PipeType;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG MaximumTransferSize;
    ULONG PipeFlags;
} USBD_PIPE_INFORMATION, *PUSBD_PIPE_INFORMATION;

// Every field of the structures the bus driver and the driver exchange is
// asserted at its x64 place, and the Windows build asserts the same against
// the platform's headers.
static_assert(sizeof(USBD_PIPE_INFORMATION) == 24, "x64 layout");
static_assert(offsetof(USBD_PIPE_INFORMATION, MaximumPacketSize) == 0, "x64 layout");
static_assert(offsetof(USBD_PIPE_INFORMATION, EndpointAddress) == 2, "x64 layout");
static_assert(offsetof(USBD_PIPE_INFORMATION, Interval) == 3, "x64 layout");
static_assert(offsetof(USBD_PIPE_INFORMATION, PipeType) == 4, "x64 layout");
static_assert(offsetof(USBD_PIPE_INFORMATION, PipeHandle) == 8, "x64 layout");
static_assert(offsetof(USBD_PIPE_INFORMATION, MaximumTransferSize) == 16, "x64 layout");
static_assert(offsetof(USBD_PIPE_INFORMATION, PipeFlags) == 20, "x64 layout");

// One interface of a configuration request; Length covers the header and
// NumberOfPipes pipe records (the array runs past its declared size).
typedef struct _USBD_INTERFACE_INFORMATION {
    USHORT Length;
    UCHAR InterfaceNumber;
    UCHAR AlternateSetting;
    UCHAR Class;
    UCHAR SubClass;
    UCHAR Protocol;
    UCHAR Reserved;
    USBD_INTERFACE_HANDLE InterfaceHandle;
    ULONG NumberOfPipes;
    USBD_PIPE_INFORMATION Pipes[1];
} USBD_INTERFACE_INFORMATION, *PUSBD_INTERFACE_INFORMATION;

static_assert(sizeof(USBD_INTERFACE_INFORMATION) == 48, "x64 layout");
static_assert(offsetof(USBD_INTERFACE_INFORMATION, Length) == 0, "x64 layout");
static_assert(offsetof(USBD_INTERFACE_INFORMATION, InterfaceNumber) == 2, "x64 layout");
static_assert(offsetof(USBD_INTERFACE_INFORMATION, AlternateSetting) == 3, "x64 layout");
static_assert(offsetof(USBD_INTERFACE_INFORMATION, Class) == 4, "x64 layout");
static_assert(offsetof(USBD_INTERFACE_INFORMATION, SubClass) == 5, "x64 layout");
static_assert(offsetof(USBD_INTERFACE_INFORMATION, Protocol) == 6, "x64 layout");
static_assert(offsetof(USBD_INTERFACE_INFORMATION, Reserved) == 7, "x64 layout");
static_assert(offsetof(USBD_INTERFACE_INFORMATION, InterfaceHandle) == 8, "x64 layout");
static_assert(offsetof(USBD_INTERFACE_INFORMATION, NumberOfPipes) == 16, "x64 layout");
static_assert(offsetof(USBD_INTERFACE_INFORMATION, Pipes) == 24, "x64 layout");

// The list handed to USBD_CreateConfigurationRequestEx, ended by an entry
// whose InterfaceDescriptor is NULL.
typedef struct _USBD_INTERFACE_LIST_ENTRY {
    PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
    PUSBD_INTERFACE_INFORMATION Interface;
} USBD_INTERFACE_LIST_ENTRY, *PUSBD_INTERFACE_LIST_ENTRY;

static_assert(sizeof(USBD_INTERFACE_LIST_ENTRY) == 16, "x64 layout");

// ---------------------------------------------------------------------------
// URBs

#define URB_FUNCTION_SELECT_CONFIGURATION 0x0000
#define URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER 0x0009
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE 0x000B
// Clears a halted (stalled) endpoint: the bus sends CLEAR_FEATURE
// (ENDPOINT_HALT) to the device and resets the pipe's state on the host.
// PASSIVE_LEVEL only, with no transfer pending on the pipe.
#define URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL 0x001E

#define USBD_TRANSFER_DIRECTION 0x00000001
#define USBD_SHORT_TRANSFER_OK 0x00000002
#define USBD_TRANSFER_DIRECTION_OUT 0
#define USBD_TRANSFER_DIRECTION_IN 1
#define USBD_TRANSFER_DIRECTION_FLAG(flags) ((flags) & USBD_TRANSFER_DIRECTION)

// CTL_CODE(FILE_DEVICE_USB = 0x22, USB_SUBMIT_URB = 0, METHOD_NEITHER, FILE_ANY_ACCESS):
// the URB travels in the next stack location's Parameters.Others.Argument1.
#define USB_SUBMIT_URB 0
#define IOCTL_INTERNAL_USB_SUBMIT_URB 0x00220003

struct _URB;

// Reserved for the host controller driver.
struct _URB_HCD_AREA {
    PVOID Reserved8[8];
};

struct _URB_HEADER {
    USHORT Length;
    USHORT Function;
    USBD_STATUS Status;
    PVOID UsbdDeviceHandle;
    ULONG UsbdFlags;
};

struct _URB_SELECT_CONFIGURATION {
    struct _URB_HEADER Hdr;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface; // first of a packed run of interfaces
};

struct _URB_CONTROL_DESCRIPTOR_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    USHORT Reserved1;
    UCHAR Index;
    UCHAR DescriptorType;
    USHORT LanguageId;
    USHORT Reserved2;
};

struct _URB_BULK_OR_INTERRUPT_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
};

struct _URB_PIPE_REQUEST {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG Reserved;
};

typedef struct _URB {
    union {
        struct _URB_HEADER UrbHeader;
        struct _URB_PIPE_REQUEST UrbPipeRequest;
        struct _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
        struct _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
        struct _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
    };
} URB, *PURB;

static_assert(sizeof(struct _URB_HCD_AREA) == 64, "x64 layout");
static_assert(sizeof(struct _URB_HEADER) == 24, "x64 layout");
static_assert(offsetof(struct _URB_HEADER, Length) == 0, "x64 layout");
static_assert(offsetof(struct _URB_HEADER, Function) == 2, "x64 layout");
static_assert(offsetof(struct _URB_HEADER, Status) == 4, "x64 layout");
static_assert(offsetof(struct _URB_HEADER, UsbdDeviceHandle) == 8, "x64 layout");
static_assert(offsetof(struct _URB_HEADER, UsbdFlags) == 16, "x64 layout");
static_assert(sizeof(struct _URB_SELECT_CONFIGURATION) == 88, "x64 layout");
static_assert(offsetof(struct _URB_SELECT_CONFIGURATION, Hdr) == 0, "x64 layout");
static_assert(offsetof(struct _URB_SELECT_CONFIGURATION, ConfigurationDescriptor) == 24, "x64 layout");
static_assert(offsetof(struct _URB_SELECT_CONFIGURATION, ConfigurationHandle) == 32, "x64 layout");
static_assert(offsetof(struct _URB_SELECT_CONFIGURATION, Interface) == 40, "x64 layout");
static_assert(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST) == 136, "x64 layout");
static_assert(offsetof(struct _URB_CONTROL_DESCRIPTOR_REQUEST, Hdr) == 0, "x64 layout");
static_assert(offsetof(struct _URB_CONTROL_DESCRIPTOR_REQUEST, Reserved) == 24, "x64 layout");
static_assert(offsetof(struct _URB_CONTROL_DESCRIPTOR_REQUEST, Reserved0) == 32, "x64 layout");
static_assert(offsetof(struct _URB_CONTROL_DESCRIPTOR_REQUEST, TransferBufferLength) == 36, "x64 layout");
static_assert(offsetof(struct _URB_CONTROL_DESCRIPTOR_REQUEST, TransferBuffer) == 40, "x64 layout");
static_assert(offsetof(struct _URB_CONTROL_DESCRIPTOR_REQUEST, TransferBufferMDL) == 48, "x64 layout");
static_assert(offsetof(struct _URB_CONTROL_DESCRIPTOR_REQUEST, UrbLink) == 56, "x64 layout");
static_assert(offsetof(struct _URB_CONTROL_DESCRIPTOR_REQUEST, hca) == 64, "x64 layout");
static_assert(offsetof(struct _URB_CONTROL_DESCRIPTOR_REQUEST, Reserved1) == 128, "x64 layout");
static_assert(offsetof(struct _URB_CONTROL_DESCRIPTOR_REQUEST, Index) == 130, "x64 layout");
static_assert(offsetof(struct _URB_CONTROL_DESCRIPTOR_REQUEST, DescriptorType) == 131, "x64 layout");
static_assert(offsetof(struct _URB_CONTROL_DESCRIPTOR_REQUEST, LanguageId) == 132, "x64 layout");
static_assert(offsetof(struct _URB_CONTROL_DESCRIPTOR_REQUEST, Reserved2) == 134, "x64 layout");
static_assert(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER) == 128, "x64 layout");
static_assert(offsetof(struct _URB_BULK_OR_INTERRUPT_TRANSFER, Hdr) == 0, "x64 layout");
static_assert(offsetof(struct _URB_BULK_OR_INTERRUPT_TRANSFER, PipeHandle) == 24, "x64 layout");
static_assert(offsetof(struct _URB_BULK_OR_INTERRUPT_TRANSFER, TransferFlags) == 32, "x64 layout");
static_assert(offsetof(struct _URB_BULK_OR_INTERRUPT_TRANSFER, TransferBufferLength) == 36, "x64 layout");
static_assert(offsetof(struct _URB_BULK_OR_INTERRUPT_TRANSFER, TransferBuffer) == 40, "x64 layout");
static_assert(offsetof(struct _URB_BULK_OR_INTERRUPT_TRANSFER, TransferBufferMDL) == 48, "x64 layout");
static_assert(offsetof(struct _URB_BULK_OR_INTERRUPT_TRANSFER, UrbLink) == 56, "x64 layout");
static_assert(offsetof(struct _URB_BULK_OR_INTERRUPT_TRANSFER, hca) == 64, "x64 layout");

static_assert(sizeof(struct _URB_PIPE_REQUEST) == 40, "x64 layout");
static_assert(offsetof(struct _URB_PIPE_REQUEST, Hdr) == 0, "x64 layout");
static_assert(offsetof(struct _URB_PIPE_REQUEST, PipeHandle) == 24, "x64 layout");
static_assert(offsetof(struct _URB_PIPE_REQUEST, Reserved) == 32, "x64 layout");
static_assert(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL == 0x001E, "platform value");

#define URB_STATUS(urb) ((urb)->UrbHeader.Status)

// Size of a configuration request for the given numbers of interfaces and
// pipes in all (each interface record carries one pipe record already).
#define GET_SELECT_CONFIGURATION_REQUEST_SIZE(totalInterfaces, totalPipes)                     \
    (sizeof(struct _URB_SELECT_CONFIGURATION) +                                                \
     (((totalInterfaces) - 1) * sizeof(USBD_INTERFACE_INFORMATION)) +                          \
     (((totalPipes) - (totalInterfaces)) * sizeof(USBD_PIPE_INFORMATION)))

// Size of one interface record with the given number of pipes.
#define GET_USBD_INTERFACE_SIZE(numEndpoints)                                                  \
    (sizeof(USBD_INTERFACE_INFORMATION) + (sizeof(USBD_PIPE_INFORMATION) * (numEndpoints)) -  \
     sizeof(USBD_PIPE_INFORMATION))

// The request builders of the platform's USBD library header: they set the
// fields named by their arguments and leave every other field as it is.
#define UsbBuildGetDescriptorRequest(urb, length, descriptorType, descriptorIndex, languageId,      \
                                     transferBuffer, transferBufferMDL, transferBufferLength, link) \
    {                                                                                                \
        (urb)->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;                         \
        (urb)->UrbHeader.Length = (length);                                                          \
        (urb)->UrbControlDescriptorRequest.TransferBufferLength = (transferBufferLength);            \
        (urb)->UrbControlDescriptorRequest.TransferBufferMDL = (transferBufferMDL);                  \
        (urb)->UrbControlDescriptorRequest.TransferBuffer = (transferBuffer);                        \
        (urb)->UrbControlDescriptorRequest.DescriptorType = (descriptorType);                        \
        (urb)->UrbControlDescriptorRequest.Index = (descriptorIndex);                                \
        (urb)->UrbControlDescriptorRequest.LanguageId = (languageId);                                \
        (urb)->UrbControlDescriptorRequest.UrbLink = (link);                                         \
    }

#define UsbBuildInterruptOrBulkTransferRequest(urb, length, pipeHandle, transferBuffer,      \
                                               transferBufferMDL, transferBufferLength,      \
                                               transferFlags, link)                          \
    {                                                                                         \
        (urb)->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;                  \
        (urb)->UrbHeader.Length = (length);                                                   \
        (urb)->UrbBulkOrInterruptTransfer.PipeHandle = (pipeHandle);                          \
        (urb)->UrbBulkOrInterruptTransfer.TransferBufferLength = (transferBufferLength);      \
        (urb)->UrbBulkOrInterruptTransfer.TransferBufferMDL = (transferBufferMDL);            \
        (urb)->UrbBulkOrInterruptTransfer.TransferBuffer = (transferBuffer);                  \
        (urb)->UrbBulkOrInterruptTransfer.TransferFlags = (transferFlags);                    \
        (urb)->UrbBulkOrInterruptTransfer.UrbLink = (link);                                   \
    }

// ---------------------------------------------------------------------------
// USBD library

extern "C" {

// The first interface descriptor at or after StartPosition inside the
// configuration's wTotalLength bytes that matches every criterion not -1;
// NULL when there is none.
PUSB_INTERFACE_DESCRIPTOR NTAPI USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition, LONG InterfaceNumber,
    LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass, LONG InterfaceProtocol);

// A select-configuration URB from pool for the listed interfaces, with each
// entry's Interface pointing at its record inside the URB; NULL when the
// list is empty or memory runs out. Freed by the caller with ExFreePool.
PURB NTAPI USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                             PUSBD_INTERFACE_LIST_ENTRY InterfaceList);

} // extern "C"
