// The port class: its kernel-mode COM-style objects (the port, the miniport,
// service sinks and groups), the descriptor tables through which a miniport
// describes its filter, and the functions an adapter driver calls to load,
// add its device, make ports and register subdevices.
//
// Interfaces are abstract structs whose methods lie in the platform's order;
// an object hands out the address of its interface part and the port calls
// it through the table, so the order is the contract. In kernel mode
// QueryInterface returns an NTSTATUS, not an HRESULT.
//
// The interfaces have no virtual destructor, as on the platform: an object
// ends itself in its last Release. Their destructor is protected so that
// nothing deletes an object through an interface pointer.
#pragma once

#include "platform/decl/Types.h"
#include "platform/decl/Ex.h"
#include "platform/decl/Io.h"
#include "platform/decl/Ks.h"

// Method definitions; HRESULT and NTSTATUS are the same 32-bit type here.
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE

// ---------------------------------------------------------------------------
// Interface and class identifiers, defined by the platform.

extern "C" {

extern const GUID IID_IUnknown;
extern const GUID IID_IPort;
extern const GUID IID_IMiniport;
extern const GUID IID_IServiceSink;
extern const GUID IID_IServiceGroup;

} // extern "C"

// ---------------------------------------------------------------------------
// IUnknown

struct DECLSPEC_NOVTABLE IUnknown {
    virtual NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID InterfaceId, PVOID* Interface) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;

protected:
    ~IUnknown() = default;
};
typedef IUnknown* PUNKNOWN;

// ---------------------------------------------------------------------------
// Objects the driver passes through without calling them.

struct IResourceList;
typedef IResourceList* PRESOURCELIST;
struct IRegistryKey;
typedef IRegistryKey* PREGISTRYKEY;

typedef ULONG ACCESS_MASK;
typedef struct _OBJECT_ATTRIBUTES* POBJECT_ATTRIBUTES;

// The device properties a port can read from its device's registry entry.
typedef enum _DEVICE_REGISTRY_PROPERTY {
    DevicePropertyDeviceDescription = 0,
    DevicePropertyHardwareID = 1,
    DevicePropertyCompatibleIDs = 2,
    DevicePropertyBootConfiguration = 3,
    DevicePropertyBootConfigurationTranslated = 4,
    DevicePropertyClassName = 5,
    DevicePropertyClassGuid = 6,
    DevicePropertyDriverKeyName = 7,
    DevicePropertyManufacturer = 8,
    DevicePropertyFriendlyName = 9,
} DEVICE_REGISTRY_PROPERTY;

// ---------------------------------------------------------------------------
// Service sinks and groups: a group is a sink that fans a service request out
// to its members. The DirectMusic port services a stream through the group
// the stream registered.

struct DECLSPEC_NOVTABLE IServiceSink : IUnknown {
    virtual void STDMETHODCALLTYPE RequestService() = 0;

protected:
    ~IServiceSink() = default;
};
typedef IServiceSink* PSERVICESINK;

struct DECLSPEC_NOVTABLE IServiceGroup : IServiceSink {
    virtual NTSTATUS STDMETHODCALLTYPE AddMember(PSERVICESINK pServiceSink) = 0;
    virtual void STDMETHODCALLTYPE RemoveMember(PSERVICESINK pServiceSink) = 0;
    virtual void STDMETHODCALLTYPE SupportDelayedService() = 0;
    virtual void STDMETHODCALLTYPE RequestDelayedService(ULONGLONG ullDelay) = 0;
    virtual void STDMETHODCALLTYPE CancelDelayedService() = 0;

protected:
    ~IServiceGroup() = default;
};
typedef IServiceGroup* PSERVICEGROUP;

// ---------------------------------------------------------------------------
// Automation tables: the properties, methods and events of a filter, pin or
// node. A null handler leaves the request to the port.

struct _PCPROPERTY_REQUEST;
struct _PCMETHOD_REQUEST;
struct _PCEVENT_REQUEST;
typedef struct _PCPROPERTY_REQUEST* PPCPROPERTY_REQUEST;

typedef NTSTATUS(NTAPI* PCPFNPROPERTY_HANDLER)(PPCPROPERTY_REQUEST PropertyRequest);
typedef NTSTATUS(NTAPI* PCPFNMETHOD_HANDLER)(struct _PCMETHOD_REQUEST* MethodRequest);
typedef NTSTATUS(NTAPI* PCPFNEVENT_HANDLER)(struct _PCEVENT_REQUEST* EventRequest);

#define PCPROPERTY_ITEM_FLAG_GET KSPROPERTY_TYPE_GET
#define PCPROPERTY_ITEM_FLAG_SET KSPROPERTY_TYPE_SET
#define PCPROPERTY_ITEM_FLAG_BASICSUPPORT KSPROPERTY_TYPE_BASICSUPPORT

typedef struct {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNPROPERTY_HANDLER Handler;
} PCPROPERTY_ITEM, *PPCPROPERTY_ITEM;

typedef struct {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNMETHOD_HANDLER Handler;
} PCMETHOD_ITEM, *PPCMETHOD_ITEM;

typedef struct {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNEVENT_HANDLER Handler;
} PCEVENT_ITEM, *PPCEVENT_ITEM;

typedef struct {
    ULONG PropertyItemSize;
    ULONG PropertyCount;
    const PCPROPERTY_ITEM* Properties;
    ULONG MethodItemSize;
    ULONG MethodCount;
    const PCMETHOD_ITEM* Methods;
    ULONG EventItemSize;
    ULONG EventCount;
    const PCEVENT_ITEM* Events;
    ULONG Reserved;
} PCAUTOMATION_TABLE, *PPCAUTOMATION_TABLE;

static_assert(sizeof(PCPROPERTY_ITEM) == 24, "x64 layout");
static_assert(offsetof(PCPROPERTY_ITEM, Id) == 8, "x64 layout");
static_assert(offsetof(PCPROPERTY_ITEM, Flags) == 12, "x64 layout");
static_assert(offsetof(PCPROPERTY_ITEM, Handler) == 16, "x64 layout");
static_assert(sizeof(PCMETHOD_ITEM) == 24, "x64 layout");
static_assert(sizeof(PCEVENT_ITEM) == 24, "x64 layout");
static_assert(sizeof(PCAUTOMATION_TABLE) == 56, "x64 layout");
static_assert(offsetof(PCAUTOMATION_TABLE, Properties) == 8, "x64 layout");
static_assert(offsetof(PCAUTOMATION_TABLE, MethodItemSize) == 16, "x64 layout");
static_assert(offsetof(PCAUTOMATION_TABLE, Methods) == 24, "x64 layout");
static_assert(offsetof(PCAUTOMATION_TABLE, EventItemSize) == 32, "x64 layout");
static_assert(offsetof(PCAUTOMATION_TABLE, Events) == 40, "x64 layout");
static_assert(offsetof(PCAUTOMATION_TABLE, Reserved) == 48, "x64 layout");

// ---------------------------------------------------------------------------
// Filter descriptions: pins, nodes, the connections between them and the
// filter's categories. A connection end with node PCFILTER_NODE is a pin of
// the filter itself; otherwise it is a pin of that node.

#define PCFILTER_NODE KSFILTER_NODE

typedef struct {
    ULONG MaxGlobalInstanceCount;
    ULONG MaxFilterInstanceCount;
    ULONG MinFilterInstanceCount;
    const PCAUTOMATION_TABLE* AutomationTable;
    KSPIN_DESCRIPTOR KsPinDescriptor;
} PCPIN_DESCRIPTOR, *PPCPIN_DESCRIPTOR;

typedef struct {
    ULONG Flags;
    const PCAUTOMATION_TABLE* AutomationTable;
    const GUID* Type;
    const GUID* Name;
} PCNODE_DESCRIPTOR, *PPCNODE_DESCRIPTOR;

typedef struct {
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
} PCCONNECTION_DESCRIPTOR, *PPCCONNECTION_DESCRIPTOR;

typedef struct {
    ULONG Version;
    const PCAUTOMATION_TABLE* AutomationTable;
    ULONG PinSize;
    ULONG PinCount;
    const PCPIN_DESCRIPTOR* Pins;
    ULONG NodeSize;
    ULONG NodeCount;
    const PCNODE_DESCRIPTOR* Nodes;
    ULONG ConnectionCount;
    const PCCONNECTION_DESCRIPTOR* Connections;
    ULONG CategoryCount;
    const GUID* Categories;
} PCFILTER_DESCRIPTOR, *PPCFILTER_DESCRIPTOR;

static_assert(sizeof(PCPIN_DESCRIPTOR) == 112, "x64 layout");
static_assert(offsetof(PCPIN_DESCRIPTOR, AutomationTable) == 16, "x64 layout");
static_assert(offsetof(PCPIN_DESCRIPTOR, KsPinDescriptor) == 24, "x64 layout");
static_assert(sizeof(PCNODE_DESCRIPTOR) == 32, "x64 layout");
static_assert(offsetof(PCNODE_DESCRIPTOR, AutomationTable) == 8, "x64 layout");
static_assert(offsetof(PCNODE_DESCRIPTOR, Type) == 16, "x64 layout");
static_assert(offsetof(PCNODE_DESCRIPTOR, Name) == 24, "x64 layout");
static_assert(sizeof(PCCONNECTION_DESCRIPTOR) == 16, "x64 layout");
static_assert(sizeof(PCFILTER_DESCRIPTOR) == 80, "x64 layout");
static_assert(offsetof(PCFILTER_DESCRIPTOR, AutomationTable) == 8, "x64 layout");
static_assert(offsetof(PCFILTER_DESCRIPTOR, PinSize) == 16, "x64 layout");
static_assert(offsetof(PCFILTER_DESCRIPTOR, PinCount) == 20, "x64 layout");
static_assert(offsetof(PCFILTER_DESCRIPTOR, Pins) == 24, "x64 layout");
static_assert(offsetof(PCFILTER_DESCRIPTOR, NodeSize) == 32, "x64 layout");
static_assert(offsetof(PCFILTER_DESCRIPTOR, NodeCount) == 36, "x64 layout");
static_assert(offsetof(PCFILTER_DESCRIPTOR, Nodes) == 40, "x64 layout");
static_assert(offsetof(PCFILTER_DESCRIPTOR, ConnectionCount) == 48, "x64 layout");
static_assert(offsetof(PCFILTER_DESCRIPTOR, Connections) == 56, "x64 layout");
static_assert(offsetof(PCFILTER_DESCRIPTOR, CategoryCount) == 64, "x64 layout");
static_assert(offsetof(PCFILTER_DESCRIPTOR, Categories) == 72, "x64 layout");

// ---------------------------------------------------------------------------
// Ports and miniports. The port owns the kernel-streaming filter; the
// miniport supplies its description and the per-pin streams.

struct DECLSPEC_NOVTABLE IPort : IUnknown {
    virtual NTSTATUS STDMETHODCALLTYPE Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport,
                                            PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList) = 0;
    virtual NTSTATUS STDMETHODCALLTYPE GetDeviceProperty(DEVICE_REGISTRY_PROPERTY DeviceProperty,
                                                         ULONG BufferLength, PVOID PropertyBuffer,
                                                         PULONG ResultLength) = 0;
    virtual NTSTATUS STDMETHODCALLTYPE NewRegistryKey(PREGISTRYKEY* OutRegistryKey, PUNKNOWN OuterUnknown,
                                                      ULONG RegistryKeyType, ACCESS_MASK DesiredAccess,
                                                      POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions,
                                                      PULONG Disposition) = 0;

protected:
    ~IPort() = default;
};
typedef IPort* PPORT;

struct DECLSPEC_NOVTABLE IMiniport : IUnknown {
    virtual NTSTATUS STDMETHODCALLTYPE GetDescription(PPCFILTER_DESCRIPTOR* Description) = 0;
    virtual NTSTATUS STDMETHODCALLTYPE DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange,
                                                             PKSDATARANGE MatchingDataRange,
                                                             ULONG OutputBufferLength, PVOID ResultantFormat,
                                                             PULONG ResultantFormatLength) = 0;

protected:
    ~IMiniport() = default;
};
typedef IMiniport* PMINIPORT;

// ---------------------------------------------------------------------------
// What the adapter driver calls.

// The part of a functional device object's extension that the port class
// keeps for itself; a driver's own data goes after it.
#define PORT_CLASS_DEVICE_EXTENSION_SIZE (64 * sizeof(ULONG_PTR))
static_assert(PORT_CLASS_DEVICE_EXTENSION_SIZE == 512, "x64 layout");

typedef NTSTATUS(NTAPI* PCPFNSTARTDEVICE)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList);

extern "C" {

// Keeps the AddDevice routine and points the driver object's dispatch table
// at the port class, which a driver may then override entry by entry.
NTSTATUS NTAPI PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                         PDRIVER_ADD_DEVICE AddDevice);
// Creates the functional device object with an extension of exactly
// DeviceExtensionSize bytes (at least PORT_CLASS_DEVICE_EXTENSION_SIZE),
// attaches it above the PDO and keeps the start routine for IRP_MN_START_DEVICE.
NTSTATUS NTAPI PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                                  PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects, ULONG DeviceExtensionSize);
// The port class's own handling of an IRP, for a driver that overrides an
// entry of its dispatch table and forwards.
NTSTATUS NTAPI PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI PcNewPort(PPORT* OutPort, REFCLSID ClassId);
NTSTATUS NTAPI PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown);
NTSTATUS NTAPI PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN OuterUnknown);

} // extern "C"
